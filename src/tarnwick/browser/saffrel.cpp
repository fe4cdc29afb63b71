// The typed record form of a page snapshot.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

py::dict to_dict(py::object self) {
  py::dict out;
  for (const char* key : {"url", "title", "html", "dom_serialized", "screenshot_png"}) out[key] = self.attr(key);
  return out;
}

}  // namespace

PYBIND11_MODULE(saffrel, m) {
  m.doc() = "Typed page snapshot record.";
  // The declared result type of to_dict.
  m.attr("Saffrel") = py::module_::import("tarnwick.types").attr("Saffrel");
  using tw::Field;
  py::object snapshot =
      tw::make_record(m, "Snapshot",
                      {Field::required("url", "str"), Field::required("title", "str"),
                       Field::with_default("html", "str | None", py::none()),
                       Field::with_default("dom_serialized", "dict[str, Any] | None", py::none()),
                       Field::with_default("screenshot_png", "bytes | None", py::none())},
                      "A page snapshot: address, title and optionally HTML, light DOM and PNG bytes.");
  tw::ClassBuilder::adopt(m, snapshot)
      .def("to_dict", &to_dict,
           "A new map with the keys url, title, html, dom_serialized and screenshot_png; values are shared, "
           "not copied.")
      .finish();
}
