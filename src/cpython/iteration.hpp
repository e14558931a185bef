// Iterating an iterable from C++.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// next() returns null at the end and throws on an error.
class Iterator {
public:
    explicit Iterator(const Object& iterable) : it_(Object::steal(PyObject_GetIter(iterable.get()))) {}
    Object next() {
        PyObject* item = PyIter_Next(it_.get());
        if (item == nullptr && PyErr_Occurred()) throw PythonError{};
        return Object::steal_or_null(item);
    }

private:
    Object it_;
};

}  // namespace cpy
