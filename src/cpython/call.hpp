// Calls with keyword arguments.
#pragma once
#include "cpython/object.hpp"

#include <initializer_list>

namespace cpy {

struct Keyword {
    const Name& name;
    Object value;
};

// callable(name=value, ...), the keywords in the order given.
Object call_with_keywords(const Object& callable, std::initializer_list<Keyword> keywords);

// callable(*positional, name=value, ...), the positional arguments first, then the keywords.
Object call_with_keywords(const Object& callable, std::initializer_list<Object> positional,
                          std::initializer_list<Keyword> keywords);

}  // namespace cpy
