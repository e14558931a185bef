// The generator object: __next__, send, throw, close, and the body's frame freed at its end.
#include "cpython/generator.hpp"

#include <structmember.h>

namespace cpy {
namespace {

struct GeneratorObject {
    PyObject_HEAD
    Generator::handle body;  // null once the generator has ended
    bool running;
    PyObject* name;
    PyObject* qualname;
};

void end(GeneratorObject* self) noexcept {
    if (auto h = std::exchange(self->body, {})) h.destroy();
}

PyObject* already_executing() {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
}

// Runs the body to its next item; null at the end (error set only when the body raised).
PyObject* step(GeneratorObject* self) {
    if (!self->body) return nullptr;
    if (self->running) return already_executing();
    self->running = true;
    self->body.resume();
    self->running = false;
    Generator::promise_type& promise = self->body.promise();
    if (promise.failed || self->body.done()) {
        end(self);
        return nullptr;
    }
    return promise.item.release();
}

PyObject* gen_iternext(PyObject* self) { return step(reinterpret_cast<GeneratorObject*>(self)); }

PyObject* gen_send(PyObject* self, PyObject* /*value, ignored*/) {
    PyObject* item = step(reinterpret_cast<GeneratorObject*>(self));
    if (item == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

// The exception takes effect where the body stands: no handler there, so the body ends.
PyObject* gen_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        value = type;
        type = reinterpret_cast<PyObject*>(Py_TYPE(type));
    } else if (!PyExceptionClass_Check(type)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (self->running) return already_executing();
    end(self);
    Py_INCREF(type);
    Py_INCREF(value);
    PyObject* tb = traceback == Py_None ? nullptr : traceback;
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    return nullptr;
}

PyObject* gen_close(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (self->running) return already_executing();
    end(self);
    Py_RETURN_NONE;
}

int gen_traverse(PyObject* op, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (self->body)
        for (const Object* held : self->body.promise().held) Py_VISIT(held->get());
    return 0;
}

// Breaking a cycle ends the body, as dropping the generator's last reference does.
int gen_clear(PyObject* op) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (!self->running) end(self);
    return 0;
}

void gen_dealloc(PyObject* op) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    PyObject_GC_UnTrack(op);
    end(self);
    Py_XDECREF(self->name);
    Py_XDECREF(self->qualname);
    PyObject_GC_Del(op);
}

PyObject* gen_repr(PyObject* op) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    return PyUnicode_FromFormat("<generator object %U at %p>", self->qualname, op);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__name__", T_OBJECT, offsetof(GeneratorObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GeneratorObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject generator_type = static_type();

}  // namespace

void ready_generator_type() {
    if (generator_type.tp_flags & Py_TPFLAGS_READY) return;
    generator_type.tp_name = "generator";
    generator_type.tp_basicsize = sizeof(GeneratorObject);
    generator_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    generator_type.tp_dealloc = gen_dealloc;
    generator_type.tp_traverse = gen_traverse;
    generator_type.tp_clear = gen_clear;
    generator_type.tp_repr = gen_repr;
    generator_type.tp_iter = PyObject_SelfIter;
    generator_type.tp_iternext = gen_iternext;
    generator_type.tp_methods = gen_methods;
    generator_type.tp_members = gen_members;
    check_status(PyType_Ready(&generator_type));
}

Object wrap_generator(Generator body, Object name, Object qualname) {
    auto* self = PyObject_GC_New(GeneratorObject, &generator_type);
    if (self == nullptr) throw PythonError{};
    self->body = body.release();
    self->running = false;
    self->name = name.release();
    self->qualname = qualname.release();
    PyObject_GC_Track(self);
    return Object::steal_or_null(reinterpret_cast<PyObject*>(self));
}

}  // namespace cpy
