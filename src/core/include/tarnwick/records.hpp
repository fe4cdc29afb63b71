// Dataclass records made with dataclasses.make_dataclass: field equality, a readable repr, and fresh
// defaults per instance (default_factory), exactly as a Python @dataclass would behave.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

namespace tarnwick {
namespace py = pybind11;

struct Field {
  enum class Kind { required, value, factory };

  std::string name;
  std::string annotation;  // kept as text, like postponed annotations
  Kind kind = Kind::required;
  py::object default_value;  // the value, or the factory
  bool repr = true;

  static Field required(std::string name, std::string annotation) {
    return Field{std::move(name), std::move(annotation), Kind::required, py::none(), true};
  }
  static Field with_default(std::string name, std::string annotation, py::object value) {
    return Field{std::move(name), std::move(annotation), Kind::value, std::move(value), true};
  }
  static Field with_factory(std::string name, std::string annotation, py::object factory) {
    return Field{std::move(name), std::move(annotation), Kind::factory, std::move(factory), true};
  }
  Field hidden() && {  // kept out of repr (secrets)
    repr = false;
    return std::move(*this);
  }
};

struct RecordOptions {
  bool kw_only = false;
  bool frozen = false;
};

// Creates the dataclass `name` in `module` (and stores it there).
py::object make_record(py::module_ module, const char* name, std::initializer_list<Field> fields,
                       const char* doc = nullptr, RecordOptions options = {});

// The same on the classes `bases`, with `ns` as the initial class namespace (members that the dataclass
// machinery must see when it builds the class, such as __post_init__).
py::object make_record_on(py::module_ module, const char* name, py::tuple bases, py::dict ns,
                          std::initializer_list<Field> fields, const char* doc = nullptr, RecordOptions options = {});

}  // namespace tarnwick
