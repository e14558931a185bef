// Calls with keyword arguments, through vectorcall.
#include "cpython/call.hpp"

#include <vector>

namespace cpy {

Object call_with_keywords(const Object& callable, std::initializer_list<Keyword> keywords) {
    return call_with_keywords(callable, {}, keywords);
}

Object call_with_keywords(const Object& callable, std::initializer_list<Object> positional,
                          std::initializer_list<Keyword> keywords) {
    std::vector<PyObject*> argv{nullptr};
    for (const Object& argument : positional) argv.push_back(argument.get());
    Object names = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t i = 0;
    for (const Keyword& k : keywords) {
        PyTuple_SET_ITEM(names.get(), i++, Object(k.name).release());
        argv.push_back(k.value.get());
    }
    return Object::steal(PyObject_Vectorcall(callable.get(), argv.data() + 1,
                                             positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

}  // namespace cpy
