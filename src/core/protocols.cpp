#include "tarnwick/core.hpp"

namespace tarnwick {

ClassBuilder protocol_builder(py::module_ module, const char* name,
                              std::initializer_list<std::pair<const char*, const char*>> attributes, const char* doc) {
  ClassBuilder builder(std::move(module), name, py::make_tuple(py::module_::import("typing").attr("Protocol")), doc);
  py::dict annotations;
  for (const auto& attribute : attributes) annotations[attribute.first] = py::str(attribute.second);
  builder.attr("__annotations__", annotations);
  return builder;
}

py::object finish_runtime_protocol(ClassBuilder& builder) {
  py::module_ typing = py::module_::import("typing");
  py::object cls = builder.cls();
  // Interpreters that record the member set when the class is created (3.12 on) would miss the
  // methods attached afterwards.
  if (has_attr(cls, "__protocol_attrs__")) cls.attr("__protocol_attrs__") = typing.attr("_get_protocol_attrs")(cls);
  typing.attr("runtime_checkable")(cls);
  return builder.finish();
}

}  // namespace tarnwick
