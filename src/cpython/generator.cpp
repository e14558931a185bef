// The generator object: __next__, send, throw, close, the states inspect reads, and the body's
// frame freed at its end.
#include "cpython/generator.hpp"

#include <frameobject.h>
#include <structmember.h>

namespace cpy {
namespace {

struct GeneratorObject {
    PyObject_HEAD
    Generator::handle body;  // null once the generator has ended
    bool started;            // the body has been resumed at least once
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

// A StopIteration leaving the body would end the caller's loop as if the body had returned:
// as the interpreter does for its own generators, it becomes a RuntimeError caused by it.
void stop_iteration_becomes_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_DECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    PyObject *error_type, *error, *error_traceback;
    PyErr_Fetch(&error_type, &error, &error_traceback);
    PyErr_NormalizeException(&error_type, &error, &error_traceback);
    Py_INCREF(value);
    PyException_SetContext(error, value);  // each takes one reference
    PyException_SetCause(error, value);
    PyErr_Restore(error_type, error, error_traceback);
}

// Runs the body to its next item; null at the end (error set only when the body raised).
PyObject* step(GeneratorObject* self) {
    if (!self->body) return nullptr;
    if (self->running) return already_executing();
    self->started = true;
    self->running = true;
    self->body.resume();
    self->running = false;
    Generator::promise_type& promise = self->body.promise();
    if (promise.failed) {
        end(self);
        stop_iteration_becomes_runtime_error();
        return nullptr;
    }
    if (self->body.done()) {
        end(self);
        return nullptr;
    }
    return promise.item.release();
}

PyObject* gen_iternext(PyObject* self) { return step(reinterpret_cast<GeneratorObject*>(self)); }

// A value sent into a suspended body is ignored: the bodies only take rows, never values.
PyObject* gen_send(PyObject* op, PyObject* value) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (self->body && !self->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* item = step(self);
    if (item == nullptr && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

// The exception takes effect where the body stands: no handler there, so the body ends. Raised
// into a body that has run, it leaves the body as the body's own would; one that has ended, or
// (from 3.12 on, as the interpreter does) has not begun, raises it unchanged.
PyObject* gen_throw(PyObject* op, PyObject* const* args, Py_ssize_t nargs) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* traceback = nargs > 2 ? args[2] : Py_None;
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    if (traceback == Py_None) {
        traceback = nullptr;
    } else if (!PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    Py_XINCREF(traceback);
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            Py_XDECREF(traceback);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        value = type;
        type = reinterpret_cast<PyObject*>(Py_TYPE(type));
        // An instance raised again keeps the frames it was raised through.
        if (traceback == nullptr) traceback = PyException_GetTraceback(value);
    } else if (!PyExceptionClass_Check(type)) {
        Py_XDECREF(traceback);
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (self->running) {
        Py_XDECREF(traceback);
        return already_executing();
    }
#if PY_VERSION_HEX >= 0x030C0000
    const bool inside_body = self->body && self->started;
#else
    const bool inside_body = static_cast<bool>(self->body);
#endif
    end(self);
    Py_INCREF(type);
    Py_INCREF(value);
    PyErr_Restore(type, value, traceback);
    if (inside_body) stop_iteration_becomes_runtime_error();
    return nullptr;
}

PyObject* gen_close(PyObject* op, PyObject*) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (self->running) return already_executing();
    end(self);
    Py_RETURN_NONE;
}

PyObject* gen_get_running(PyObject* op, void*) {
    return PyBool_FromLong(reinterpret_cast<GeneratorObject*>(op)->running);
}

PyObject* gen_get_suspended(PyObject* op, void*) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    return PyBool_FromLong(self->body && self->started && !self->running);
}

// None once the body has ended; until then a frame of an empty code object named after the
// generator, for what inspects a generator by its frame. Before 3.11 inspect tells a body not
// begun by the frame's last instruction, -1.
PyObject* gen_get_frame(PyObject* op, void*) {
    auto* self = reinterpret_cast<GeneratorObject*>(op);
    if (!self->body) Py_RETURN_NONE;
    return boundary([&]() -> PyObject* {
        const char* name = PyUnicode_AsUTF8(self->name);
        if (name == nullptr) throw PythonError{};
        Object code = Object::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("<native>", name, 0)));
        Object globals = Object::steal(PyDict_New());
        auto* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(),
                                  nullptr);
        if (frame == nullptr) throw PythonError{};
#if PY_VERSION_HEX < 0x030B0000
        frame->f_lasti = self->started ? 0 : -1;
#endif
        return reinterpret_cast<PyObject*>(frame);
    });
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

PyGetSetDef gen_getset[] = {
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", gen_get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", gen_get_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject generator_type = static_type();

}  // namespace

void ready_generator_type() {
    if (generator_type.tp_flags & Py_TPFLAGS_READY) return;
    // Module-qualified: the type is this library's, not the interpreter's generator.
    generator_type.tp_name = "base.generator";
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
    generator_type.tp_getset = gen_getset;
    check_status(PyType_Ready(&generator_type));
}

Object wrap_generator(Generator body, Object name, Object qualname) {
    auto* self = PyObject_GC_New(GeneratorObject, &generator_type);
    if (self == nullptr) throw PythonError{};
    self->body = body.release();
    self->started = false;
    self->running = false;
    self->name = name.release();
    self->qualname = qualname.release();
    PyObject_GC_Track(self);
    return Object::steal_or_null(reinterpret_cast<PyObject*>(self));
}

}  // namespace cpy
