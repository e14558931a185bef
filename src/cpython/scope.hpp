// The with statement: a context manager's __enter__ and __exit__ around a body.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// Runs body(entered) between the manager's __enter__ and __exit__, both looked up on its type as
// the with statement does. An error of the body is handed to __exit__ and goes on unless that
// answers true; an error of __exit__ itself takes its place, with the body's error as context.
template <class Body>
void with_scope(const Object& manager, Body&& body) {
    static const Name enter_name{"__enter__"}, exit_name{"__exit__"};
    const Object type = Object::from_borrowed(reinterpret_cast<PyObject*>(Py_TYPE(manager.get())));
    const Object enter = type.attr(enter_name);
    const Object exit = type.attr(exit_name);
    const Object entered = enter(manager);
    try {
        body(entered);
    } catch (const PythonError&) {
        PyObject *kind, *value, *traceback;
        PyErr_Fetch(&kind, &value, &traceback);
        PyErr_NormalizeException(&kind, &value, &traceback);
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        Object error_kind = Object::steal_or_null(kind), error = Object::steal_or_null(value),
               error_traceback = traceback != nullptr ? Object::steal_or_null(traceback) : Object::none();
        bool swallowed;
        try {
            swallowed = exit(manager, error_kind, error, error_traceback).truthy();
        } catch (const PythonError&) {
            PyObject *exit_kind, *exit_value, *exit_traceback;
            PyErr_Fetch(&exit_kind, &exit_value, &exit_traceback);
            PyErr_NormalizeException(&exit_kind, &exit_value, &exit_traceback);
            PyException_SetContext(exit_value, error.release());  // steals the reference
            PyErr_Restore(exit_kind, exit_value, exit_traceback);
            throw;
        }
        if (swallowed) return;
        PyErr_Restore(error_kind.release(), error.release(),
                      traceback != nullptr ? error_traceback.release() : nullptr);
        throw;
    }
    exit(manager, Object::none(), Object::none(), Object::none());
}

}  // namespace cpy
