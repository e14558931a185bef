// Modules imported by name, and functions compiled from Python source.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

inline Object import_module(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

// A function written in Python, compiled from its source: for per-row loops, where a call made
// from interpreter bytecode costs less than the same call made from C.
Object python_function(const char* source, const Name& name);

}  // namespace cpy
