// Functions compiled from Python source, run in a namespace of their own.
#include "cpython/import.hpp"

#include "cpython/containers.hpp"

namespace cpy {

Object python_function(const char* source, const Name& name) {
    Object code = Object::steal(Py_CompileString(source, "<base>", Py_file_input));
    Object globals = new_dict();
    static const Name builtins{"__builtins__"};
    set_item(globals, builtins, Object::from_borrowed(PyEval_GetBuiltins()));
    Object::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* function = PyDict_GetItemWithError(globals.get(), name.get());
    if (function == nullptr && !PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, name.get());
    return Object::from_borrowed(check(function));
}

}  // namespace cpy
