// The one include of the interpreter's C API, with the size-type convention set.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
