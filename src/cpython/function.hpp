// Native function objects: named parameters, defaults, qualified names, binding as methods.
#pragma once
#include "cpython/generator.hpp"
#include "cpython/namespace.hpp"

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace cpy {

inline constexpr std::size_t max_parameters = 8;

struct FunctionObject;
using Implementation = PyObject* (*)(FunctionObject* self, PyObject* const* arguments);

// The interpreter-visible function: every parameter positional-or-keyword, no docstring.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Implementation implementation;
    Py_ssize_t parameter_count;
    PyObject* parameters;  // tuple of interned names
    PyObject* defaults;    // tuple of the values of the last parameters, or null
    PyObject* name;
    PyObject* qualname;
    PyObject* module;      // the module's full name
    PyObject* globals;     // the module namespace the body reads its names from
};

// Makes the type ready; called once by the module body before the first function is made.
void ready_function_type();

struct FunctionSignature {
    const char* name;
    const char* qualname;
    std::initializer_list<const char*> parameters;
};

Object make_function(const Namespace& globals, const FunctionSignature& signature, Implementation implementation,
                     Object defaults = Object());

// What the body of a native function is: its namespace, then one Object per parameter.
// A body returning Generator makes the function a generator function.
namespace detail {

template <class R, class... Params>
struct BodyTraits {
    // A generator body runs after the call has returned, so a reference parameter would dangle:
    // every body owns its arguments.
    static_assert((std::is_same_v<Params, Object> && ...), "native bodies take their parameters as Object, by value");
    static constexpr std::size_t arity = sizeof...(Params);
};

template <class R, class... Params>
BodyTraits<R, Params...> traits_of(R (*)(Namespace, Params...));

inline PyObject* to_result(FunctionObject*, Object&& result) { return result.release(); }
inline PyObject* to_result(FunctionObject* self, Generator&& body) {
    return wrap_generator(std::move(body), Object::from_borrowed(self->name), Object::from_borrowed(self->qualname)).release();
}

template <auto Body, std::size_t... I>
PyObject* invoke(FunctionObject* self, PyObject* const* arguments, std::index_sequence<I...>) {
    return boundary([&]() -> PyObject* {
        Namespace globals(Object::from_borrowed(self->globals));
        return to_result(self, Body(std::move(globals), Object::from_borrowed(arguments[I])...));
    });
}

template <auto Body>
PyObject* implementation(FunctionObject* self, PyObject* const* arguments) {
    constexpr std::size_t arity = decltype(traits_of(Body))::arity;
    static_assert(arity <= max_parameters);
    return invoke<Body>(self, arguments, std::make_index_sequence<arity>{});
}

}  // namespace detail

template <auto Body>
Object function(const Namespace& globals, const FunctionSignature& signature, Object defaults = Object()) {
    if (signature.parameters.size() != decltype(detail::traits_of(Body))::arity)
        throw std::logic_error("parameter names do not match the body");
    return make_function(globals, signature, &detail::implementation<Body>, std::move(defaults));
}

}  // namespace cpy
