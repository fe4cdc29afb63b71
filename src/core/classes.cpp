#include "tarnwick/core.hpp"

namespace tarnwick {

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases, const char* doc)
    : module_(std::move(module)), name_(name) {
  if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
  py::dict ns;
  ns["__module__"] = module_.attr("__name__");
  ns["__qualname__"] = py::str(name);
  ns["__doc__"] = doc ? py::object(py::str(doc)) : py::none();
  // The most derived metaclass of the bases, as the class statement would pick it.
  py::object meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(bases[0].ptr()));
  for (auto base : bases) {
    py::object base_meta = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(base.ptr()));
    if (PyType_IsSubtype((PyTypeObject*)base_meta.ptr(), (PyTypeObject*)meta.ptr())) meta = base_meta;
  }
  cls_ = meta(py::str(name), bases, ns);
}

ClassBuilder::ClassBuilder(py::module_ module, py::object cls)
    : module_(std::move(module)), cls_(std::move(cls)), name_(py::str(cls_.attr("__name__"))) {}

ClassBuilder ClassBuilder::adopt(py::module_ module, py::object cls) {
  return ClassBuilder(std::move(module), std::move(cls));
}

void ClassBuilder::set(const char* name, py::object value) {
  py::setattr(cls_, name, value);
}

py::object ClassBuilder::as_classmethod(py::object func) {
  PyObject* cm = PyClassMethod_New(func.ptr());
  if (!cm) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cm);
}

py::object ClassBuilder::make_property(py::object fget, py::object fset, const char* doc) {
  py::object property = py::module_::import("builtins").attr("property");
  return property(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::none());
}

py::object ClassBuilder::abstract_callable(const char* name, const char* doc) {
  std::string what = name_ + "." + name;
  py::object body = py::cpp_function(
      [what](py::args, py::kwargs) -> py::object {
        PyErr_SetString(PyExc_NotImplementedError, what.c_str());
        throw py::error_already_set();
      },
      py::name(name));
  // A partial takes attributes, so it can carry the abstract mark that ABCMeta looks for.
  py::object marked = py::module_::import("functools").attr("partial")(body);
  marked.attr("__isabstractmethod__") = py::bool_(true);
  if (doc) marked.attr("__doc__") = py::str(doc);
  return marked;
}

ClassBuilder& ClassBuilder::def_abstract(const char* name, const char* doc) {
  set(name, py::module_::import("functools").attr("partialmethod")(abstract_callable(name, doc)));
  return *this;
}

ClassBuilder& ClassBuilder::def_abstract_property(const char* name, const char* doc) {
  set(name, make_property(abstract_callable(name, doc), py::none(), doc));
  return *this;
}

py::object ClassBuilder::finish() {
  // ABCs compute their abstract set at creation; methods attached later must be accounted for.
  if (has_attr(cls_, "__abstractmethods__")) py::module_::import("abc").attr("update_abstractmethods")(cls_);
  module_.attr(name_.c_str()) = cls_;
  return cls_;
}

}  // namespace tarnwick
