// Owned references to interpreter objects and the operations the module performs on them.
#pragma once
#include "cpython/error.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>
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

class Object;
using Text = Name;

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
    ~Object() { Py_XDECREF(p_); }

    // A new reference returned by the C API: null means an error is set.
    static Object steal(PyObject* p) { return Object(check(p)); }
    static Object borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Object(p);
    }
    // A result that may be null without an error (the end of an iteration, a missing entry).
    static Object adopt(PyObject* p) noexcept { return Object(p); }
    static Object none() noexcept { return borrow(Py_None); }
    static Object boolean(bool value) noexcept { return borrow(value ? Py_True : Py_False); }
    static Object integer(long value) { return steal(PyLong_FromLong(value)); }
    static Object number(double value) { return steal(PyFloat_FromDouble(value)); }
    static Object text(const char* utf8) { return steal(PyUnicode_FromString(utf8)); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(const Object& other) const noexcept { return p_ == other.p_; }
    bool is_none() const noexcept { return p_ == Py_None; }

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

    // The interpreter's truth test and comparisons, each of which may raise.
    bool truthy() const { return check_status(PyObject_IsTrue(p_)) != 0; }
    bool equals(const Object& other) const { return compare(other, Py_EQ); }
    bool differs(const Object& other) const { return compare(other, Py_NE); }
    bool greater_than(const Object& other) const { return compare(other, Py_GT); }
    // `item in self`
    bool contains(const Object& item) const { return check_status(PySequence_Contains(p_, item.get())) != 0; }

    // Text operations with the interpreter's semantics (they raise on a value that is not a text).
    Object split(const Object& separator) const {
        if (PyUnicode_CheckExact(p_)) return steal(PyUnicode_Split(p_, separator.get(), -1));
        return call_method(names_split(), separator);
    }
    Object strip() const { return call_method(names_strip()); }
    Object operator[](Py_ssize_t index) const { return steal(PySequence_GetItem(p_, index)); }
    Py_ssize_t size() const {
        Py_ssize_t n = PyObject_Size(p_);
        if (n < 0) throw PythonError{};
        return n;
    }
    Object str() const { return steal(PyObject_Str(p_)); }

private:
    explicit Object(PyObject* p) noexcept : p_(p) {}
    static PyObject* ref(const Object& o) noexcept { return o.p_; }
    static PyObject* ref(const Name& n) { return n.get(); }
    static const Name& names_split() {
        static const Name n("split");
        return n;
    }
    static const Name& names_strip() {
        static const Name n("strip");
        return n;
    }
    bool compare(const Object& other, int op) const {
        return check_status(PyObject_RichCompareBool(p_, other.p_, op)) != 0;
    }

    PyObject* p_ = nullptr;
};

// Text concatenation (the interpreter's `+` on two texts).
inline Object concat(const Object& a, const Object& b) { return Object::steal(PyNumber_Add(a.get(), b.get())); }
template <class... Rest>
Object concat(const Object& a, const Object& b, const Rest&... rest) {
    return concat(concat(a, b), Object(rest)...);
}

// A new, empty list, and appending to a list.
inline Object new_list() { return Object::steal(PyList_New(0)); }
inline void append(const Object& list, const Object& item) { check_status(PyList_Append(list.get(), item.get())); }

// A new tuple of the given items.
template <class... Items>
Object tuple(const Items&... items) {
    Object t = Object::steal(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    ((PyTuple_SET_ITEM(t.get(), i++, Object(items).release())), ...);
    return t;
}

// A new, empty dict, and storing into it.
inline Object new_dict() { return Object::steal(PyDict_New()); }
inline void set_item(const Object& dict, const Object& key, const Object& value) {
    check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
}

// What the interpreter's class statement makes of a name, no bases and a namespace.
inline Object make_class(const Object& name, const Object& namespace_) {
    Object bases = Object::steal(PyTuple_New(0));
    return Object::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(name, bases, namespace_);
}

// "sep".join(items)
inline Object join(const Object& separator, const Object& items) {
    return Object::steal(PyUnicode_Join(separator.get(), items.get()));
}

// A call with keyword arguments, in the order given.
struct Keyword {
    const Name& name;
    Object value;
};
Object call_with_keywords(const Object& callable, std::initializer_list<Keyword> keywords);

// The pending exception as an object, the error indicator cleared: for handlers that report it.
inline Object take_error() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Object::adopt(value);
}

// Whether the pending exception is an instance of `type`.
inline bool error_matches(const Object& type) noexcept { return PyErr_ExceptionMatches(type.get()) != 0; }

// Text values: whether a value is a text, its UTF-8 form, and a text made from UTF-8.
inline bool is_text(const Object& value) noexcept { return PyUnicode_Check(value.get()); }
inline std::string_view utf8(const Object& value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}
inline Object text(std::string_view utf8) {
    return Object::steal(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

// A new list holding the items of an iterable.
inline Object list_of(const Object& iterable) { return Object::steal(PySequence_List(iterable.get())); }

// A module imported by its name.
inline Object import_module(const char* name) { return Object::steal(PyImport_ImportModule(name)); }

// A function written in Python, compiled from its source: for per-row loops, where a call made
// from interpreter bytecode costs less than the same call made from C.
Object python_function(const char* source, const Name& name);

// Iterates an iterable: next(iterator) returns null at the end, throws on an error.
class Iterator {
public:
    explicit Iterator(const Object& iterable) : it_(Object::steal(PyObject_GetIter(iterable.get()))) {}
    Object next() {
        PyObject* item = PyIter_Next(it_.get());
        if (item == nullptr && PyErr_Occurred()) throw PythonError{};
        return Object::adopt(item);
    }

private:
    Object it_;
};

}  // namespace cpy
