// Structural interfaces: classes on typing.Protocol that isinstance() can check at run time.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "tarnwick/classes.hpp"

namespace tarnwick {
namespace py = pybind11;

// A builder for a new Protocol class `name`. `attributes` are its data members as (name, annotation
// text); methods are attached with def() as for any class.
ClassBuilder protocol_builder(py::module_ module, const char* name,
                              std::initializer_list<std::pair<const char*, const char*>> attributes,
                              const char* doc = nullptr);

// Finishes a class made by protocol_builder and marks it runtime-checkable, counting the members that
// were attached after the class was created.
py::object finish_runtime_protocol(ClassBuilder& builder);

}  // namespace tarnwick
