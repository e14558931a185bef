// Modules imported by name.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

inline Object import_module(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

}  // namespace cpy
