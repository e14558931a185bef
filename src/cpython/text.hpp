// Texts: made from UTF-8, read as UTF-8, and the text operations the module performs.
#pragma once
#include "cpython/object.hpp"

#include <string_view>

namespace cpy {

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

// value.split(separator): every occurrence splits and empty pieces remain. A value that is not
// a text fails as the interpreter's own call would.
inline Object split(const Object& value, const Object& separator) {
    if (PyUnicode_CheckExact(value.get())) return Object::steal(PyUnicode_Split(value.get(), separator.get(), -1));
    static const Name split_name("split");
    return value.call_method(split_name, separator);
}

// value.strip(): whitespace off both ends.
inline Object strip(const Object& value) {
    static const Name strip_name("strip");
    return value.call_method(strip_name);
}

// The interpreter's `+` on texts.
inline Object concat(const Object& a, const Object& b) { return Object::steal(PyNumber_Add(a.get(), b.get())); }
template <class... Rest>
Object concat(const Object& a, const Object& b, const Rest&... rest) {
    return concat(concat(a, b), Object(rest)...);
}

// "sep".join(items)
inline Object join(const Object& separator, const Object& items) {
    return Object::steal(PyUnicode_Join(separator.get(), items.get()));
}

}  // namespace cpy
