// An object's exact type, its own attributes and its class's version, read without running Python code.
#pragma once
#include "cpython/object.hpp"

#include <cstddef>
#include <cstdint>

namespace cpy {

// Whether `object` is an instance of exactly `type`, not of a subclass.
inline bool is_exactly(const Object& object, const Object& type) noexcept {
    return Py_TYPE(object.get()) == reinterpret_cast<PyTypeObject*>(type.get());
}

inline Object type_of(const Object& object) noexcept {
    return Object::from_borrowed(reinterpret_cast<PyObject*>(Py_TYPE(object.get())));
}

inline bool is_exact_int(const Object& object) noexcept { return PyLong_CheckExact(object.get()); }
inline bool is_function(const Object& object) noexcept { return PyFunction_Check(object.get()); }
inline bool is_same(const Object& a, const Object& b) noexcept { return a.get() == b.get(); }

// The interpreter's `a + b`.
inline Object add(const Object& a, const Object& b) { return Object::steal(PyNumber_Add(a.get(), b.get())); }

// The object's own attribute dictionary, `object.__dict__`.
inline Object instance_dict(const Object& object) {
    return Object::steal(PyObject_GenericGetDict(object.get(), nullptr));
}

// dict[name], or null when the key is absent.
inline Object lookup(const Object& dict, const Name& name) {
    PyObject* value = PyDict_GetItemWithError(dict.get(), name.get());
    if (value == nullptr && PyErr_Occurred()) throw PythonError{};
    return Object::from_borrowed(value);
}

inline void store(const Object& dict, const Name& name, const Object& value) {
    check_status(PyDict_SetItem(dict.get(), name.get(), value.get()));
}

// `object.name`, or null when the attribute is missing; other errors propagate.
inline Object attr_or_null(const Object& object, const Name& name) {
    PyObject* value = PyObject_GetAttr(object.get(), name.get());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonError{};
        PyErr_Clear();
    }
    return Object::steal_or_null(value);
}

// A plain class: made by `type`, deriving from object alone, with the generic attribute
// access, so that its instances' attributes are its dictionary's entries and nothing else.
inline bool is_plain_class(const Object& type) noexcept {
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    return PyType_Check(type.get()) && Py_TYPE(type.get()) == &PyType_Type && t->tp_base == &PyBaseObject_Type &&
           PyTuple_GET_SIZE(t->tp_mro) == 2 && t->tp_getattro == PyObject_GenericGetAttr &&
           t->tp_setattro == PyObject_GenericSetAttr;
}

// The interpreter's version of a class: it changes whenever the class or one of its bases is
// assigned to, so two equal readings mean the class was not touched in between. 0 when the
// class holds none at the moment; a lookup on the class gives it one.
inline unsigned int class_version(const Object& type) noexcept {
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
#if PY_VERSION_HEX < 0x030C0000
    // Before 3.12 an invalidated class keeps its old number and loses only this flag.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// A dictionary as it stands: equal marks mean the same dictionary, unchanged in between. It
// reads the interpreter's own change counter of dictionaries, a private field that every change
// of any dictionary moves to a value no other dictionary has had, on 3.9 to 3.12. 3.13 writes an
// object's attributes into storage that its __dict__ shares without moving the counter, so
// there the marks of an instance's dictionary cannot be trusted.
class DictMark {
public:
    static constexpr bool reliable = PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030D0000;

    DictMark() noexcept = default;
    explicit DictMark(const Object& dict) noexcept : dict_(dict.get()), version_(version_of(dict.get())) {}
    bool operator==(const DictMark& other) const noexcept = default;
    // Spreads dictionaries over a small table of marks.
    std::size_t slot(std::size_t slots) const noexcept { return (reinterpret_cast<std::uintptr_t>(dict_) >> 6) % slots; }

private:
    static std::uint64_t version_of(PyObject* dict) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
    }
    const void* dict_ = nullptr;
    std::uint64_t version_ = 0;
};

// A reference that something else holds (a dictionary whose mark shows it still holds it).
class Borrowed {
public:
    Borrowed() noexcept = default;
    explicit Borrowed(const Object& object) noexcept : p_(object.get()) {}
    Object object() const noexcept { return Object::from_borrowed(p_); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace cpy
