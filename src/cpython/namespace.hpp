// A module's namespace: names read at the moment of use, from the module and then the builtins.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

class Namespace {
public:
    Namespace() = default;
    explicit Namespace(Object dict) : dict_(std::move(dict)) {}

    // The module global of that name, else the builtin, else the interpreter's NameError.
    Object get(const Name& name) const {
        PyObject* found = PyDict_GetItemWithError(dict_.get(), name.get());
        if (found != nullptr) return Object::from_borrowed(found);
        if (PyErr_Occurred()) throw PythonError{};
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.get());
        if (found != nullptr) return Object::from_borrowed(found);
        if (PyErr_Occurred()) throw PythonError{};
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        throw PythonError{};
    }

    void set(const Name& name, const Object& value) const {
        check_status(PyDict_SetItem(dict_.get(), name.get(), value.get()));
    }
    void set(const Object& name, const Object& value) const {
        check_status(PyDict_SetItem(dict_.get(), name.get(), value.get()));
    }

    // print(value), through whatever `print` names now.
    void print(const Object& value) const { get(print_name())(value); }

    const Object& dict() const noexcept { return dict_; }

private:
    static const Name& print_name() {
        static const Name n("print");
        return n;
    }
    Object dict_;
};

}  // namespace cpy
