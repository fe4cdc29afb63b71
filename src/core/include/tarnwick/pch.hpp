// Precompiled header shared by the toolkit and every module (reused through CMake's REUSE_FROM).
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
