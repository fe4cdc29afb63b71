// The site strategy module: the site list extractors, page operators and strategies, one file each,
// registered here.
#include "quillet.hpp"

namespace quillet {
tw::ModuleGlobals globals;
}  // namespace quillet

PYBIND11_MODULE(quillet, m) {
  m.doc() = "Site list strategies and the page helpers they share.";
  quillet::globals.bind(m);
  m.attr("time") = py::module_::import("time");
  tarnwick::bind_module_logger(m);
  quillet::register_open_wait(m);
}
