// Classes made at run time, as the interpreter's class statement makes them.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// type(name, (), namespace): no bases.
inline Object make_class(const Object& name, const Object& namespace_) {
    Object bases = Object::steal(PyTuple_New(0));
    return Object::from_borrowed(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, namespace_);
}

}  // namespace cpy
