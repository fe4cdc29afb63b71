#include "tarnwick/core.hpp"

namespace tarnwick {

py::object make_record(py::module_ module, const char* name, std::initializer_list<Field> fields, const char* doc,
                       RecordOptions options) {
  return make_record_on(std::move(module), name, py::tuple(), py::dict(), fields, doc, options);
}

py::object make_record_on(py::module_ module, const char* name, py::tuple bases, py::dict ns,
                          std::initializer_list<Field> fields, const char* doc, RecordOptions options) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::list specs;
  for (const Field& f : fields) {
    py::dict kw;
    if (f.kind == Field::Kind::value) kw["default"] = f.default_value;
    if (f.kind == Field::Kind::factory) kw["default_factory"] = f.default_value;
    kw["repr"] = py::bool_(f.repr);
    specs.append(py::make_tuple(f.name, py::str(f.annotation), field(**kw)));
  }
  py::object cls =
      dataclasses.attr("make_dataclass")(py::str(name), specs, py::arg("bases") = bases, py::arg("namespace") = ns,
                                         py::arg("kw_only") = options.kw_only, py::arg("frozen") = options.frozen);
  cls.attr("__module__") = module.attr("__name__");
  cls.attr("__qualname__") = py::str(name);
  if (doc) cls.attr("__doc__") = py::str(doc);
  module.attr(name) = cls;
  return cls;
}

}  // namespace tarnwick
