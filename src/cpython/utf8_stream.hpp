// Decoding a byte stream as UTF-8 chunk by chunk, a character cut at a chunk's end carried over.
#pragma once
#include "cpython/containers.hpp"
#include "cpython/text.hpp"

#include <string>

namespace cpy {

// Strict UTF-8 over the whole stream, however it is cut: only bytes that are invalid wherever
// the cuts fall raise, at the chunk that holds them, and an end inside a character raises at finish.
class Utf8Stream {
public:
    Utf8Stream() : pieces_(new_list()) {}

    // One chunk, which must be bytes.
    void feed(const Object& chunk) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        check_status(PyBytes_AsStringAndSize(chunk.get(), &data, &size));
        held_.append(data, static_cast<std::size_t>(size));
        Py_ssize_t consumed = 0;
        append(pieces_, Object::steal(PyUnicode_DecodeUTF8Stateful(
                            held_.data(), static_cast<Py_ssize_t>(held_.size()), nullptr, &consumed)));
        held_.erase(0, static_cast<std::size_t>(consumed));
    }

    // The end of the stream: bytes still held (a character the stream ended inside) raise here.
    void finish() {
        append(pieces_, Object::steal(PyUnicode_DecodeUTF8(held_.data(), static_cast<Py_ssize_t>(held_.size()),
                                                           nullptr)));
        held_.clear();
    }

    // The text decoded so far.
    Object text() const {
        static const Name nothing{""};
        return join(nothing, pieces_);
    }

private:
    std::string held_;  // the start of a character whose end is in the next chunk
    Object pieces_;
};

}  // namespace cpy
