// Lists, tuples, sets and dicts made and filled by the module.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

inline Object new_list() { return Object::steal(PyList_New(0)); }
inline void append(const Object& list, const Object& item) { check_status(PyList_Append(list.get(), item.get())); }

// A new list holding the items of an iterable.
inline Object list_of(const Object& iterable) { return Object::steal(PySequence_List(iterable.get())); }

// A new tuple of the given items.
template <class... Items>
Object tuple(const Items&... items) {
    Object t = Object::steal(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, Object(items).release())), ...);
    return t;
}

inline Object new_set() { return Object::steal(PySet_New(nullptr)); }
// Adds `item` to `set`; false when it was there already.
inline bool add_new(const Object& set, const Object& item) {
    if (check_status(PySet_Contains(set.get(), item.get())) != 0) return false;
    check_status(PySet_Add(set.get(), item.get()));
    return true;
}

inline Object new_dict() { return Object::steal(PyDict_New()); }
inline void set_item(const Object& dict, const Object& key, const Object& value) {
    check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

}  // namespace cpy
