// Owned references to interpreter objects, interned names, and the object protocol on them.
#pragma once
#include "cpython/error.hpp"

#include <array>
#include <utility>

namespace cpy {

// An interned text made once, on first use, under the interpreter's lock, and kept for the
// life of the process: attribute names, module-level names and the system's fixed texts.
class Name {
public:
    constexpr explicit Name(const char* utf8) noexcept : utf8_(utf8) {}
    PyObject* get() const {
        if (object_ == nullptr) object_ = check(PyUnicode_InternFromString(utf8_));
        return object_;
    }
    const char* utf8() const noexcept { return utf8_; }

private:
    const char* utf8_;
    mutable PyObject* object_ = nullptr;
};

// An owned (strong) reference; null only when default-constructed or moved from.
class Object {
public:
    Object() noexcept = default;
    Object(const Object& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Object(Object&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Object(const Name& name) : p_(name.get()) { Py_INCREF(p_); }
    Object& operator=(Object other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    // Nothing is released on the way out of a thread the finalizing interpreter ends.
    ~Object() {
        if (p_ != nullptr && may_touch_interpreter()) Py_DECREF(p_);
    }

    // Takes over a new reference returned by the C API; null means an error is set.
    static Object steal(PyObject* p) { return Object(check(p)); }
    // Takes over a new reference that may be null without an error (the end of an iteration).
    static Object steal_or_null(PyObject* p) noexcept { return Object(p); }
    // Makes a new reference from a borrowed one.
    static Object from_borrowed(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Object(p);
    }
    static Object none() noexcept { return from_borrowed(Py_None); }
    static Object boolean(bool value) noexcept { return from_borrowed(value ? Py_True : Py_False); }
    static Object integer(long value) { return steal(PyLong_FromLong(value)); }
    static Object number(double value) { return steal(PyFloat_FromDouble(value)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Attributes, looked up afresh at each call.
    Object attr(const Name& name) const { return steal(PyObject_GetAttr(p_, name.get())); }
    void set_attr(const Name& name, const Object& value) const {
        check_status(PyObject_SetAttr(p_, name.get(), value.get()));
    }

    // Calls with positional arguments only, through vectorcall.
    template <class... Args>
    Object operator()(const Args&... args) const {
        std::array<PyObject*, sizeof...(Args) + 1> argv{nullptr, ref(args)...};
        return steal(PyObject_Vectorcall(p_, argv.data() + 1,
                                         sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    // self.name(args...), with the method looked up at the call.
    template <class... Args>
    Object call_method(const Name& name, const Args&... args) const {
        std::array<PyObject*, sizeof...(Args) + 1> argv{p_, ref(args)...};
        return steal(PyObject_VectorcallMethod(name.get(), argv.data(),
                                               (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               nullptr));
    }

    // The interpreter's truth test, comparisons, `len`, subscripts and `in`, each of which may raise.
    bool truthy() const { return check_status(PyObject_IsTrue(p_)) != 0; }
    bool equals(const Object& other) const { return compare(other, Py_EQ); }
    bool differs(const Object& other) const { return compare(other, Py_NE); }
    bool greater_than(const Object& other) const { return compare(other, Py_GT); }
    Py_ssize_t size() const {
        Py_ssize_t n = PyObject_Size(p_);
        if (n < 0) throw PythonError{};
        return n;
    }
    Object operator[](Py_ssize_t index) const { return steal(PySequence_GetItem(p_, index)); }
    // `item in self`
    bool contains(const Object& item) const { return check_status(PySequence_Contains(p_, item.get())) != 0; }

private:
    explicit Object(PyObject* p) noexcept : p_(p) {}
    static PyObject* ref(const Object& o) noexcept { return o.p_; }
    static PyObject* ref(const Name& n) { return n.get(); }
    bool compare(const Object& other, int op) const {
        return check_status(PyObject_RichCompareBool(p_, other.p_, op)) != 0;
    }

    PyObject* p_ = nullptr;
};

}  // namespace cpy
