// Calls with keyword arguments, and functions compiled from Python source.
#include "cpython/object.hpp"

#include <vector>

namespace cpy {

Object call_with_keywords(const Object& callable, std::initializer_list<Keyword> keywords) {
    std::vector<PyObject*> argv{nullptr};
    Object names = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    Py_ssize_t i = 0;
    for (const Keyword& k : keywords) {
        PyObject* name = k.name.get();
        Py_INCREF(name);
        PyTuple_SET_ITEM(names.get(), i++, name);
        argv.push_back(k.value.get());
    }
    return Object::steal(PyObject_Vectorcall(callable.get(), argv.data() + 1,
                                             0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
}

Object python_function(const char* source, const Name& name) {
    Object code = Object::steal(Py_CompileString(source, "<base>", Py_file_input));
    Object globals = new_dict();
    static const Name builtins{"__builtins__"};
    set_item(globals, builtins, Object::borrow(PyEval_GetBuiltins()));
    Object::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* function = PyDict_GetItemWithError(globals.get(), name.get());
    if (function == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name.get());
    return Object::borrow(check(function));
}

}  // namespace cpy
