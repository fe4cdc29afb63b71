// Building Python classes (on Python bases) from C++ functions.
//
// pybind11's class_ cannot take a Python base class, and binding a C++ type next to an ABC is a metaclass
// conflict. ClassBuilder instead creates the class at once through the base's own metaclass,
// `type(base)(name, bases, namespace)`, then attaches C++ callables as methods. Two rules keep pybind11
// out of trouble: a callable is never *named* "__init__" or "__setstate__" (pybind11 would treat it as
// its own constructor; it is named after the class and stored under "__init__"), and no sibling is
// passed, since methods here are never overloaded.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace tarnwick {
namespace py = pybind11;

class ClassBuilder {
 public:
  // A new class `name` in `module`, derived from `bases` (empty: object), with docstring `doc`.
  ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

  // Adds methods to a class that already exists (for example a record made by make_record).
  static ClassBuilder adopt(py::module_ module, py::object cls);

  // An instance method; the C++ callable takes `py::object self` first.
  template <typename Func, typename... Extra>
  ClassBuilder& def(const char* name, Func&& f, const Extra&... extra) {
    set(name, py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(cls_), extra...));
    return *this;
  }

  // The initialiser, stored as __init__ (see the note above).
  template <typename Func, typename... Extra>
  ClassBuilder& def_init(Func&& f, const Extra&... extra) {
    set("__init__", py::cpp_function(std::forward<Func>(f), py::name(name_.c_str()), py::is_method(cls_), extra...));
    return *this;
  }

  template <typename Func, typename... Extra>
  ClassBuilder& def_static(const char* name, Func&& f, const Extra&... extra) {
    set(name, py::staticmethod(py::cpp_function(std::forward<Func>(f), py::name(name), extra...)));
    return *this;
  }

  // A classmethod; the C++ callable takes `py::object cls` first.
  template <typename Func, typename... Extra>
  ClassBuilder& def_classmethod(const char* name, Func&& f, const Extra&... extra) {
    set(name, as_classmethod(py::cpp_function(std::forward<Func>(f), py::name(name), extra...)));
    return *this;
  }

  // A read-only property whose getter takes `py::object self`.
  template <typename Getter>
  ClassBuilder& def_property_readonly(const char* name, Getter&& getter, const char* doc = nullptr) {
    set(name, make_property(py::cpp_function(std::forward<Getter>(getter), py::is_method(cls_)), py::none(), doc));
    return *this;
  }

  // An abstract method or read-only property: subclasses must define it; calling it raises
  // NotImplementedError. (abc.abstractmethod cannot mark a C++ callable, which takes no attributes.)
  ClassBuilder& def_abstract(const char* name, const char* doc = nullptr);
  ClassBuilder& def_abstract_property(const char* name, const char* doc = nullptr);

  ClassBuilder& attr(const char* name, py::object value) {
    set(name, std::move(value));
    return *this;
  }

  // Finishes the class (abstract-method bookkeeping for ABCs) and stores it in the module.
  py::object finish();

  const py::object& cls() const { return cls_; }

 private:
  ClassBuilder(py::module_ module, py::object cls);
  void set(const char* name, py::object value);
  static py::object as_classmethod(py::object func);
  static py::object make_property(py::object fget, py::object fset, const char* doc);
  py::object abstract_callable(const char* name, const char* doc);

  py::module_ module_;
  py::object cls_;
  std::string name_;
};

}  // namespace tarnwick
