// The "a Python exception is set" C++ exception and the boundary that turns it back into a null return.
#pragma once
#include "cpython/exit.hpp"

#include <exception>
#include <new>

namespace cpy {

// Thrown when the interpreter's error indicator holds an exception; it carries nothing itself.
struct PythonError {};

// A null result from the C API means the error indicator is set.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw PythonError{};
    return result;
}

inline int check_status(int status) {
    if (status < 0) throw PythonError{};
    return status;
}

// Sets the error indicator from a C++ exception in flight; call only inside a catch block, and
// first thing in every catch-all: forced unwinding is rethrown, never turned into an error.
// The C++ runtime binds a handler of forced unwinding to no object (there is none), which the
// undefined-behaviour sanitizer would report as a null reference: that check is off here.
__attribute__((no_sanitize("null"))) inline void set_error_from_current_exception() {
    try {
        throw;
    } catch (const ForcedUnwind&) {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Runs body and returns its result; any C++ exception becomes a Python error and a null result,
// except the forced unwinding of a thread the interpreter ends, which goes on to the thread's start.
template <class Body>
PyObject* boundary(Body&& body) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// A zeroed type object for a type defined in this library, holding its one static reference.
inline PyTypeObject static_type() noexcept {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    return type;
}

}  // namespace cpy
