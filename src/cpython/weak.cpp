// The death notice of a watched object: a callback holding the native function and its key.
#include "cpython/weak.hpp"

namespace cpy {
namespace {

struct Notice {
    void (*on_death)(const void*);
    const void* key;
};

const char notice_name[] = "base.death_notice";

void free_notice(PyObject* capsule) { delete static_cast<Notice*>(PyCapsule_GetPointer(capsule, notice_name)); }

PyObject* notify(PyObject* capsule, PyObject* /*the dead object's reference*/) {
    return boundary([&]() -> PyObject* {
        auto* notice = static_cast<Notice*>(PyCapsule_GetPointer(capsule, notice_name));
        if (notice == nullptr) throw PythonError{};
        notice->on_death(notice->key);
        return Object::none().release();
    });
}

PyMethodDef notify_definition = {"death_notice", notify, METH_O, nullptr};

}  // namespace

Object watch_death(const Object& object, void (*on_death)(const void* key), const void* key) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(object.get()))) return Object();
    auto* notice = new Notice{on_death, key};
    PyObject* capsule = PyCapsule_New(notice, notice_name, free_notice);
    if (capsule == nullptr) {
        delete notice;
        throw PythonError{};
    }
    Object held_capsule = Object::steal(capsule);
    Object callback = Object::steal(PyCFunction_New(&notify_definition, held_capsule.get()));
    return Object::steal(PyWeakref_NewRef(object.get(), callback.get()));
}

}  // namespace cpy
