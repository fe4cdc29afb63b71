// The function-like type is module-local, like the coroutine types: each module that makes such functions
// registers its own copy on first use.
#include "tarnwick/core.hpp"

namespace tarnwick {

namespace {

struct NativeFunction {
  py::object state;
  FunctionBody body;
};

bool g_function_type_registered = false;

NativeFunction* function_of(PyObject* self) {
  if (!py::detail::is_holder_constructed(self)) return nullptr;
  return &py::handle(self).cast<NativeFunction&>();
}

// The state may lead back to the function (a decorated method's class, a closure), so the collector must
// see it beside the instance dict.
void function_take_part_in_gc(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    if (int failed = py::detail::pybind11_traverse(self, visit, arg)) return failed;
    NativeFunction* function = function_of(self);
    if (function) Py_VISIT(function->state.ptr());
    return 0;
  };
  type->tp_clear = [](PyObject* self) {
    if (NativeFunction* function = function_of(self)) function->state = py::none();
    return py::detail::pybind11_clear(self);
  };
}

void register_type(py::module_ scope) {
  if (g_function_type_registered) return;
  py::class_<NativeFunction>(scope, "_NativeFunction", py::module_local(), py::dynamic_attr(),
                             py::custom_type_setup(function_take_part_in_gc), "A function whose body runs in C++.")
      .def("__call__", [](const NativeFunction& f, py::args args,
                          py::kwargs kwargs) { return f.body(f.state, std::move(args), std::move(kwargs)); })
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            PyObject* method = PyMethod_New(self.ptr(), instance.ptr());
            if (!method) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(method);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__repr__", [](py::object self) {
        py::object qualname = getattr_or(self, "__qualname__", py::str("?"));
        return py::reinterpret_steal<py::str>(
            PyUnicode_FromFormat("<function %U at %p>", py::str(qualname).ptr(), self.ptr()));
      });
  g_function_type_registered = true;
}

}  // namespace

py::object native_function(py::module_ module, const std::string& name, const std::string& qualname, py::object state,
                           FunctionBody body, const char* doc) {
  register_type(module);
  py::object function = py::cast(NativeFunction{std::move(state), std::move(body)});
  py::dict attrs = function.attr("__dict__");
  attrs["__name__"] = py::str(name);
  attrs["__qualname__"] = py::str(qualname);
  attrs["__module__"] = module.attr("__name__");
  attrs["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  return function;
}

py::object wrapper_function(py::module_ module, py::handle wrapped, py::object state, FunctionBody body) {
  register_type(module);
  py::object function = py::cast(NativeFunction{std::move(state), std::move(body)});
  py::module_::import("functools").attr("update_wrapper")(function, wrapped);
  return function;
}

}  // namespace tarnwick
