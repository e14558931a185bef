// A module's namespace: names read at the moment of use, from the module and then its builtins.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

class Namespace {
public:
    Namespace() = default;
    explicit Namespace(Object dict) : dict_(std::move(dict)) {}

    // The module global of that name, else the builtin, else the interpreter's NameError.
    Object get(const Name& name) const {
        if (Object found = lookup(dict_, name)) return found;
        return builtin(name);
    }

    // The builtin of that name as the module's own code sees it, else the interpreter's NameError.
    Object builtin(const Name& name) const {
        if (Object found = find_builtin(name)) return found;
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        throw PythonError{};
    }

    // The builtin of that name, or null: from the module's own `__builtins__` (a module or a
    // mapping), whoever calls; from the interpreter's builtins when the module has none.
    Object find_builtin(const Name& name) const {
        Object builtins = lookup(dict_, builtins_name());
        if (!builtins) builtins = Object::from_borrowed(PyImport_AddModule("builtins"));
        if (!builtins) throw PythonError{};
        if (PyModule_Check(builtins.get())) builtins = Object::from_borrowed(PyModule_GetDict(builtins.get()));
        if (PyDict_Check(builtins.get())) return lookup(builtins, name);
        if (PyObject* found = PyObject_GetItem(builtins.get(), name.get())) return Object::steal(found);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PythonError{};
        PyErr_Clear();
        return Object();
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
    // The dict's value for `name`, or null when it has none.
    static Object lookup(const Object& dict, const Name& name) {
        PyObject* found = PyDict_GetItemWithError(dict.get(), name.get());
        if (found == nullptr && PyErr_Occurred()) throw PythonError{};
        return Object::from_borrowed(found);
    }
    static const Name& print_name() {
        static const Name n("print");
        return n;
    }
    static const Name& builtins_name() {
        static const Name n("__builtins__");
        return n;
    }
    Object dict_;
};

}  // namespace cpy
