// The function type: argument binding by position and name, method binding, introspection.
#include "cpython/function.hpp"

#include "cpython/call.hpp"
#include "cpython/containers.hpp"

#include <structmember.h>

#include <stdexcept>

namespace cpy {
namespace {

FunctionObject* as_function(PyObject* op) { return reinterpret_cast<FunctionObject*>(op); }

PyObject* parameter_name(FunctionObject* f, Py_ssize_t i) { return PyTuple_GET_ITEM(f->parameters, i); }

Py_ssize_t find_parameter(FunctionObject* f, PyObject* keyword) {
    for (Py_ssize_t i = 0; i < f->parameter_count; ++i)
        if (parameter_name(f, i) == keyword) return i;
    for (Py_ssize_t i = 0; i < f->parameter_count; ++i) {
        int same = PyObject_RichCompareBool(parameter_name(f, i), keyword, Py_EQ);
        if (same < 0) return -2;
        if (same) return i;
    }
    return -1;
}

// Binds the call's arguments to the parameters as the interpreter does for a plain function.
PyObject* function_vectorcall(PyObject* op, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(op);
    const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t count = f->parameter_count;
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", f->qualname, count,
                     count == 1 ? "" : "s", given, given == 1 ? "was" : "were");
        return nullptr;
    }
    PyObject* slots[max_parameters] = {};
    for (Py_ssize_t i = 0; i < given; ++i) slots[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = find_parameter(f, keyword);
        if (i == -2) return nullptr;
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
            return nullptr;
        }
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, keyword);
            return nullptr;
        }
        slots[i] = args[given + k];
    }
    const Py_ssize_t defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) continue;
        if (i >= count - defaults) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - (count - defaults));
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%U() missing required argument: '%U'", f->qualname, parameter_name(f, i));
        return nullptr;
    }
    return f->implementation(f, slots);
}

// A function stored in a class and fetched through an instance is bound to it.
PyObject* function_descr_get(PyObject* op, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(op);
        return op;
    }
    return PyMethod_New(op, instance);
}

PyObject* function_repr(PyObject* op) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(op)->qualname, op);
}

int function_traverse(PyObject* op, visitproc visit, void* arg) {
    FunctionObject* f = as_function(op);
    Py_VISIT(f->defaults);
    Py_VISIT(f->globals);
    return 0;
}

int function_clear(PyObject* op) {
    FunctionObject* f = as_function(op);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->globals);
    return 0;
}

void function_dealloc(PyObject* op) {
    FunctionObject* f = as_function(op);
    PyObject_GC_UnTrack(op);
    function_clear(op);
    Py_XDECREF(f->parameters);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    PyObject_GC_Del(op);
}

// inspect.signature support, built when asked for.
PyObject* function_signature(PyObject* op, void*) {
    return boundary([&] {
        static const Name parameter_class("Parameter"), signature_class("Signature"),
            positional_or_keyword("POSITIONAL_OR_KEYWORD"), name_keyword("name"), kind_keyword("kind"),
            default_keyword("default");
        FunctionObject* f = as_function(op);
        Object inspect = Object::steal(PyImport_ImportModule("inspect"));
        Object parameter = inspect.attr(parameter_class);
        Object kind = parameter.attr(positional_or_keyword);
        Object list = new_list();
        const Py_ssize_t defaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
        for (Py_ssize_t i = 0; i < f->parameter_count; ++i) {
            Object name = Object::from_borrowed(parameter_name(f, i));
            Object p = i >= f->parameter_count - defaults
                           ? call_with_keywords(parameter, {{name_keyword, name},
                                                            {kind_keyword, kind},
                                                            {default_keyword, Object::from_borrowed(PyTuple_GET_ITEM(
                                                                                  f->defaults,
                                                                                  i - (f->parameter_count - defaults)))}})
                           : parameter(name, kind);
            append(list, p);
        }
        return inspect.attr(signature_class)(list).release();
    });
}

PyObject* function_defaults(PyObject* op, void*) {
    FunctionObject* f = as_function(op);
    PyObject* d = f->defaults ? f->defaults : Py_None;
    Py_INCREF(d);
    return d;
}

PyObject* function_doc(PyObject*, void*) { Py_RETURN_NONE; }

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_defaults, nullptr, nullptr, nullptr},
    {"__doc__", function_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type = static_type();

}  // namespace

void ready_function_type() {
    if (function_type.tp_flags & Py_TPFLAGS_READY) return;
    function_type.tp_name = "base.function";  // module-qualified: it is not the interpreter's own function type
    function_type.tp_basicsize = sizeof(FunctionObject);
    function_type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    function_type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    function_type.tp_call = PyVectorcall_Call;
    function_type.tp_descr_get = function_descr_get;
    function_type.tp_repr = function_repr;
    function_type.tp_traverse = function_traverse;
    function_type.tp_clear = function_clear;
    function_type.tp_dealloc = function_dealloc;
    function_type.tp_members = function_members;
    function_type.tp_getset = function_getset;
    check_status(PyType_Ready(&function_type));
    ready_generator_type();
}

Object make_function(const Namespace& globals, const FunctionSignature& signature, Implementation implementation,
                     Object defaults) {
    if (signature.parameters.size() > max_parameters) throw std::logic_error("too many parameters");
    ready_function_type();
    Object parameters = Object::steal(PyTuple_New(static_cast<Py_ssize_t>(signature.parameters.size())));
    Py_ssize_t i = 0;
    for (const char* p : signature.parameters)
        PyTuple_SET_ITEM(parameters.get(), i++, check(PyUnicode_InternFromString(p)));
    Object name = Object::steal(PyUnicode_InternFromString(signature.name));
    Object qualname = Object::steal(PyUnicode_FromString(signature.qualname));
    static const Name module_name("__name__");
    Object module = globals.get(module_name);

    auto* f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) throw PythonError{};
    f->vectorcall = function_vectorcall;
    f->implementation = implementation;
    f->parameter_count = i;
    f->parameters = parameters.release();
    f->defaults = defaults ? defaults.release() : nullptr;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = module.release();
    f->globals = Object(globals.dict()).release();
    PyObject_GC_Track(f);
    return Object::steal_or_null(reinterpret_cast<PyObject*>(f));
}

}  // namespace cpy
