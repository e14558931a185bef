// The pending exception: what kind it is, and taking or dropping it in a handler.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// True when the pending exception derives from Exception: an ordinary error, not an
// interrupt or an exit request.
inline bool error_is_ordinary() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// Whether the pending exception is an instance of `type`.
inline bool error_matches(const Object& type) noexcept { return PyErr_ExceptionMatches(type.get()) != 0; }

// Drops the pending exception, for handlers that catch everything and report nothing.
inline void clear_error() noexcept { PyErr_Clear(); }

// The pending exception as an object, the error indicator cleared: for handlers that report it.
inline Object take_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Object::steal_or_null(value);
}

}  // namespace cpy
