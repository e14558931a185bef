// Native generators: a C++20 coroutine body behind the interpreter's generator protocol.
#pragma once
#include "cpython/namespace.hpp"

#include <coroutine>
#include <exception>
#include <utility>
#include <vector>

namespace cpy {

// The return type of a generator body: `co_yield` hands one item to the caller's `next`.
// The body starts at the first request, not when the method is called.
class Generator {
public:
    struct promise_type {
        Object item;          // the yielded item until the caller takes it
        bool failed = false;  // the body ended by an exception; the error indicator holds it
        // The body's parameters as the frame holds them, so that the garbage collector sees what a
        // suspended body keeps alive (an object holding its own generator is a cycle).
        std::vector<const Object*> held;

        template <class... Params>
        explicit promise_type(Params&... params) {
            (hold(params), ...);
        }
        void hold(const Object& o) { held.push_back(&o); }
        void hold(const Namespace& n) { held.push_back(&n.dict()); }

        Generator get_return_object() { return Generator(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        std::suspend_always yield_value(Object value) noexcept {
            item = std::move(value);
            return {};
        }
        void return_void() noexcept {}
        // Forced unwinding leaves through resume(): the body then stands at its final suspension.
        void unhandled_exception() {
            set_error_from_current_exception();
            failed = true;
        }
    };
    using handle = std::coroutine_handle<promise_type>;

    Generator(Generator&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Generator& operator=(Generator&&) = delete;
    ~Generator() {
        if (h_) h_.destroy();
    }
    handle release() noexcept { return std::exchange(h_, {}); }

private:
    explicit Generator(handle h) noexcept : h_(h) {}
    handle h_;
};

// Wraps a body not yet started into the interpreter's generator object.
Object wrap_generator(Generator body, Object name, Object qualname);

void ready_generator_type();

}  // namespace cpy
