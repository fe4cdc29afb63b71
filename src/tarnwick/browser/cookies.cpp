// The cookie vault: which cookie records a login profile brings to the browser.
#include "tarnwick/core.hpp"

namespace {

namespace tw = tarnwick;

py::object resolve(py::object self, py::object source) {
  // A source without `kind` (None included) fails with its own AttributeError.
  py::object kind = source.attr("kind");
  if (!kind.equal(py::str("cookie_jar"))) return py::list();
  py::object cookies = source.attr("cookies");
  if (!tw::truth(cookies)) return py::list();
  tw::require_list(cookies, "cookies");
  // The profile's own list: callers may extend it on purpose.
  return cookies;
}

}  // namespace

PYBIND11_MODULE(cookies, m) {
  m.doc() = "Cookie records for a login profile.";
  tw::ClassBuilder(m, "CookieVault", py::tuple(),
                   "Turns a login profile into the cookie records to apply to a browser.\n\n"
                   "A \"cookie_jar\" profile carries its cookies with the task; \"chrome_profile\" and\n"
                   "\"cloud_profile\" are extension points that yield no cookies yet.")
      .def("resolve", &resolve, py::arg("source"),
           "The cookie records of `source` (a LoginProfile): its own list for a non-empty cookie jar,\n"
           "else a new empty list.")
      .finish();
}
