// How the native coroutine meets the interpreter: the coroutine object is an iterator whose __await__
// returns itself, like the coroutine wrapper of an async def. Every send() advances the awaited object's
// iterator with PyIter_Send; a value that it yields goes straight up to whoever drives us (the event loop's
// task), and its return value or exception is handed to the C++ continuation, which names the next
// awaitable or the result. The result leaves through StopIteration(value), which PyIter_Send, `await` and
// asyncio's tasks read back as the coroutine's return value.
//
// Both types are module-local: the toolkit is linked into every module, and each module that defines
// coroutine functions registers its own copy on first use.
#include "tarnwick/core.hpp"

#include <memory>

namespace tarnwick {

namespace {

// Raises a caught exception instance again, with the traceback it carries (see from_error).
[[noreturn]] void raise_again(py::handle exception) {
  PyObject* value = exception.ptr();
  PyObject* traceback = PyException_GetTraceback(value);  // new reference, or NULL
  Py_INCREF(Py_TYPE(value));
  Py_INCREF(value);
  PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(value)), value, traceback);  // steals all three
  throw py::error_already_set();
}

}  // namespace

Awaited Awaited::result(py::object value) {
  Awaited a;
  a.value_ = std::move(value);
  return a;
}

Awaited Awaited::failure(py::object exception) {
  Awaited a;
  a.value_ = py::none();
  a.exception_ = std::move(exception);
  return a;
}

bool Awaited::failed_with(py::handle exception_type) const {
  return failed() && PyErr_GivenExceptionMatches(exception_.ptr(), exception_type.ptr());
}

py::object Awaited::get() const {
  if (!failed()) return value_;
  raise_again(exception_);
}

Step Step::await_then(py::object awaitable, Continuation next) {
  Step s;
  s.awaitable_ = std::move(awaitable);
  s.next_ = std::move(next);
  return s;
}

Step Step::done(py::object value) {
  Step s;
  s.value_ = std::move(value);
  return s;
}

namespace {

// What driving an awaited iterator one step gave.
struct Sent {
  enum class Flow { yielded, returned, raised };
  Flow flow;
  py::object value;  // the yielded value, the return value, or the exception instance
};

// The exception outlives the error state it came in: keep its frames on the instance.
Sent raised(py::error_already_set& error) {
  if (error.trace()) PyException_SetTraceback(error.value().ptr(), error.trace().ptr());
  return {Sent::Flow::raised, error.value()};
}

Sent from_error(py::error_already_set& error) {
  if (error.matches(PyExc_StopIteration)) return {Sent::Flow::returned, error.value().attr("value")};
  return raised(error);
}

Sent send_into(const py::object& iterator, const py::object& value) {
  PyObject* result = nullptr;
  const PySendResult r = PyIter_Send(iterator.ptr(), value.ptr(), &result);
  if (r == PYGEN_NEXT) return {Sent::Flow::yielded, py::reinterpret_steal<py::object>(result)};
  if (r == PYGEN_RETURN) return {Sent::Flow::returned, py::reinterpret_steal<py::object>(result)};
  py::error_already_set error;
  return from_error(error);
}

Sent throw_into(const py::object& iterator, const py::object& exception) {
  // An iterator without throw() (a plain iterator) cannot take the exception; it surfaces here instead.
  if (!has_attr(iterator, "throw")) return {Sent::Flow::raised, exception};
  try {
    return {Sent::Flow::yielded, iterator.attr("throw")(exception)};
  } catch (py::error_already_set& error) {
    return from_error(error);
  }
}

// The iterator that `await obj` would drive.
py::object awaitable_iterator(const py::object& obj) {
  if (PyCoro_CheckExact(obj.ptr())) return obj;
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (!type->tp_as_async || !type->tp_as_async->am_await)
    throw py::type_error("object " + type_name(obj) + " can't be used in 'await' expression");
  PyObject* it = type->tp_as_async->am_await(obj.ptr());
  if (!it) throw py::error_already_set();
  py::object iterator = py::reinterpret_steal<py::object>(it);
  if (PyCoro_CheckExact(it)) throw py::type_error("__await__() returned a coroutine");
  if (!PyIter_Check(it))
    throw py::type_error("__await__() returned non-iterator of type '" + type_name(iterator) + "'");
  return iterator;
}

[[noreturn]] void raise_stop_iteration(const py::object& value) {
  // StopIteration(value) as an instance, so a tuple or an exception as the result stays one value.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value.ptr());
  if (!stop) throw py::error_already_set();
  PyErr_SetObject(PyExc_StopIteration, stop);
  Py_DECREF(stop);
  throw py::error_already_set();
}

py::object exception_from_throw_args(const py::args& args) {
  if (args.empty() || args.size() > 3) throw py::type_error("throw expected 1 to 3 arguments");
  py::object type = args[0];
  py::object value = args.size() > 1 ? py::object(args[1]) : py::object(py::none());
  py::object exception;
  if (PyExceptionInstance_Check(type.ptr())) {
    if (!value.is_none()) throw py::type_error("instance exception may not have a separate value");
    exception = type;
  } else if (PyExceptionClass_Check(type.ptr())) {
    if (PyObject_IsInstance(value.ptr(), type.ptr()) == 1)
      exception = value;
    else
      exception = value.is_none() ? type() : type(value);
  } else {
    throw py::type_error("exceptions must be classes or instances deriving from BaseException, not " + type_name(type));
  }
  if (args.size() > 2 && !args[2].is_none()) exception = exception.attr("with_traceback")(args[2]);
  return exception;
}

class NativeCoroutine {
 public:
  NativeCoroutine(std::function<Step()> body, std::string qualname)
      : body_(std::move(body)), qualname_(std::move(qualname)) {}

  py::object send(const py::object& value) {
    enter();
    if (state_ == State::created) {
      if (!value.is_none()) throw py::type_error("can't send non-None value to a just-started coroutine");
      // The body runs once: what it captured is not held any longer than that.
      std::function<Step()> body = std::move(body_);
      body_ = nullptr;
      return guarded([&] { return drive(body()); });
    }
    return guarded([&] { return resume(send_into(inner_, value)); });
  }

  py::object throw_in(const py::args& args) {
    py::object exception = exception_from_throw_args(args);
    if (state_ == State::running) throw py::value_error("coroutine already executing");
    if (state_ != State::suspended) {
      // Not started yet, or already done: the exception simply comes out, and the coroutine is over.
      finish();
      raise_again(exception);
    }
    if (PyErr_GivenExceptionMatches(exception.ptr(), PyExc_GeneratorExit)) return exit_at_await(exception);
    return guarded([&] { return resume(throw_into(inner_, exception)); });
  }

  // As a coroutine suspended in an await: GeneratorExit is raised at the await, so the continuation can
  // clean up; ending with it, or with a result, is a clean close, awaiting on is refused.
  void close() {
    if (state_ == State::running) throw py::value_error("coroutine already executing");
    if (state_ != State::suspended) {
      finish();
      return;
    }
    try {
      exit_at_await(py::reinterpret_borrow<py::object>(PyExc_GeneratorExit)());
    } catch (py::error_already_set& error) {
      if (error.matches(PyExc_StopIteration) || error.matches(PyExc_GeneratorExit)) return;
      throw;
    }
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    throw py::error_already_set();
  }

  // What the garbage collector may see and break: the object being awaited, and the steps still to run.
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(inner_.ptr());
    return 0;
  }
  // Breaking a cycle ends the coroutine: anything that still reaches it finds it finished, not half-cleared.
  void clear() { finish(); }

  py::object awaiting() const { return inner_ ? inner_ : py::object(py::none()); }
  bool running() const { return state_ == State::running; }
  const std::string& qualname() const { return qualname_; }

 private:
  enum class State { created, suspended, running, finished };
  // A drive either suspends (the value to yield) or ends (the result).
  struct Outcome {
    bool ended;
    py::object value;
  };

  void enter() const {
    if (state_ == State::running) throw py::value_error("coroutine already executing");
    if (state_ == State::finished) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      throw py::error_already_set();
    }
  }

  // GeneratorExit at the await of a suspended coroutine, as the interpreter does it: the awaited object is
  // closed rather than thrown into, and the continuation receives GeneratorExit, or what closing raised.
  py::object exit_at_await(const py::object& exception) {
    return guarded([&] {
      Sent exited{Sent::Flow::raised, exception};
      if (has_attr(inner_, "close")) {
        try {
          inner_.attr("close")();
        } catch (py::error_already_set& error) {
          exited = raised(error);
        }
      }
      return resume(exited);
    });
  }

  template <typename F>
  py::object guarded(F&& advance) {
    Outcome outcome;
    try {
      state_ = State::running;
      outcome = advance();
    } catch (py::error_already_set& error) {
      finish();
      // As in an async def, a StopIteration escaping the body must not pass for the coroutine's result.
      if (error.matches(PyExc_StopIteration))
        raise_error(PyExc_RuntimeError, "coroutine raised StopIteration", error.value());
      throw;
    } catch (...) {
      finish();
      throw;
    }
    if (outcome.ended) {
      finish();
      raise_stop_iteration(outcome.value);
    }
    state_ = State::suspended;
    return outcome.value;
  }

  Outcome drive(Step step) {
    for (;;) {
      if (step.finished()) return {true, step.value()};
      next_ = step.next();
      Sent first;
      try {
        inner_ = awaitable_iterator(step.awaitable());
        first = send_into(inner_, py::none());
      } catch (py::error_already_set& error) {
        // `await` on something that is not awaitable raises inside the coroutine, where it can be handled.
        first = from_error(error);
      }
      if (first.flow == Sent::Flow::yielded) return {false, first.value};
      step = continue_with(first);
    }
  }

  Outcome resume(Sent sent) {
    if (sent.flow == Sent::Flow::yielded) return {false, sent.value};
    return drive(continue_with(sent));
  }

  Step continue_with(const Sent& sent) {
    Continuation next = std::move(next_);
    next_ = nullptr;
    inner_ = py::object();
    return next(sent.flow == Sent::Flow::returned ? Awaited::result(sent.value) : Awaited::failure(sent.value));
  }

  void finish() {
    state_ = State::finished;
    inner_ = py::object();
    next_ = nullptr;
    body_ = nullptr;
  }

  std::function<Step()> body_;
  std::string qualname_;
  py::object inner_;  // the iterator of the object being awaited
  Continuation next_;
  State state_ = State::created;
};

bool g_registered = false;

NativeCoroutine* coroutine_of(PyObject* self) {
  if (!py::detail::is_holder_constructed(self)) return nullptr;
  return &py::handle(self).cast<NativeCoroutine&>();
}

// The coroutine holds Python objects (what it awaits, through it the event loop's futures and tasks) that
// may refer back to it, so it takes part in garbage collection beside its instance dict.
void take_part_in_gc(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
    if (int failed = py::detail::pybind11_traverse(self, visit, arg)) return failed;
    NativeCoroutine* coroutine = coroutine_of(self);
    return coroutine ? coroutine->traverse(visit, arg) : 0;
  };
  type->tp_clear = [](PyObject* self) {
    if (NativeCoroutine* coroutine = coroutine_of(self)) coroutine->clear();
    return py::detail::pybind11_clear(self);
  };
}

void register_types(py::module_ scope) {
  if (g_registered) return;
  py::class_<NativeCoroutine>(scope, "_NativeCoroutine", py::module_local(), py::dynamic_attr(),
                              py::custom_type_setup(take_part_in_gc), "A coroutine object whose body runs in C++.")
      .def("__await__", [](py::object self) { return self; })
      .def("__next__", [](NativeCoroutine& c) { return c.send(py::none()); })
      .def("send", &NativeCoroutine::send, py::arg("value"))
      .def("throw", &NativeCoroutine::throw_in)
      .def("close", &NativeCoroutine::close)
      .def_property_readonly("cr_running", &NativeCoroutine::running)
      .def_property_readonly("cr_await", &NativeCoroutine::awaiting)
      .def("__repr__", [](py::object self) {
        const auto& c = self.cast<const NativeCoroutine&>();
        return py::reinterpret_steal<py::str>(
            PyUnicode_FromFormat("<coroutine object %s at %p>", c.qualname().c_str(), self.ptr()));
      });
  g_registered = true;
}

py::object coroutine_code(const py::module_& module, py::handle name, py::handle qualname,
                          const CoroutineSignature& signature) {
  py::str filename = module.attr("__name__");
  PyCodeObject* empty = PyCode_NewEmpty(filename.cast<std::string>().c_str(), "<native>", 0);
  if (!empty) throw py::error_already_set();
  py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
  const std::size_t positional = signature.params.size();
  const bool var_keywords = !signature.kwargs.empty();
  py::tuple names(positional + (var_keywords ? 1 : 0));
  for (std::size_t i = 0; i < positional; ++i) names[i] = py::str(signature.params[i]);
  if (var_keywords) names[positional] = py::str(signature.kwargs);
  // Never run: it tells inspect that this is a coroutine function and which parameters it takes.
  const int flags = code.attr("co_flags").cast<int>() | CO_COROUTINE | (var_keywords ? CO_VARKEYWORDS : 0);
  return code.attr("replace")(py::arg("co_flags") = flags, py::arg("co_argcount") = positional,
                              py::arg("co_nlocals") = names.size(), py::arg("co_varnames") = names,
                              py::arg("co_name") = name, py::arg("co_qualname") = qualname);
}

}  // namespace

py::object make_coroutine(std::function<Step()> body, const std::string& name, const std::string& qualname) {
  if (!g_registered) throw std::logic_error("make_coroutine before any coroutine_function was defined");
  py::object coroutine = py::cast(std::make_unique<NativeCoroutine>(std::move(body), qualname));
  // The type's own __name__ is the type's; a coroutine's names live on the instance, as asyncio reads them.
  py::dict attrs = coroutine.attr("__dict__");
  attrs["__name__"] = py::str(name);
  attrs["__qualname__"] = py::str(qualname);
  return coroutine;
}

void mark_coroutine_function(py::object function, const py::module_& module, const CoroutineSignature& signature) {
  register_types(module);
  py::dict attrs = function.attr("__dict__");
  attrs["__code__"] = coroutine_code(module, function.attr("__name__"), function.attr("__qualname__"), signature);
  attrs["__defaults__"] = signature.defaults.empty() ? py::object(py::none()) : py::object(signature.defaults);
  attrs["__kwdefaults__"] = py::none();
  if (!attrs.contains("__annotations__")) attrs["__annotations__"] = py::dict();
  // asyncio's own marker, and the interpreter's where it has one.
  attrs["_is_coroutine"] = py::module_::import("asyncio.coroutines").attr("_is_coroutine");
  py::object inspect = py::module_::import("inspect");
  if (has_attr(inspect, "markcoroutinefunction")) inspect.attr("markcoroutinefunction")(function);
}

py::object coroutine_function(py::module_ module, const std::string& name, const std::string& qualname, py::object call,
                              const CoroutineSignature& signature, const char* doc) {
  py::object function = native_function(
      module, name, qualname, std::move(call),
      [](py::handle call, py::args args, py::kwargs kwargs) { return call(*args, **kwargs); }, doc);
  mark_coroutine_function(function, module, signature);
  return function;
}

}  // namespace tarnwick
