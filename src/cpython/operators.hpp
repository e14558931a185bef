// The interpreter's `+`, `x[key]` and `del x[key]` on any object.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// a + b
inline Object add(const Object& a, const Object& b) { return Object::steal(PyNumber_Add(a.get(), b.get())); }

// container[index] as the subscript operator does it: a list's index error, a dict's key error,
// a type error for what cannot be subscripted.
inline Object item(const Object& container, long index) {
    Object key = Object::integer(index);
    return Object::steal(PyObject_GetItem(container.get(), key.get()));
}

// del container[index]
inline void delete_item(const Object& container, long index) {
    Object key = Object::integer(index);
    check_status(PyObject_DelItem(container.get(), key.get()));
}

}  // namespace cpy
