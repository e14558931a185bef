// The reader's take: the queued row at once, else a bounded wait that looks at the producers.
#include "streaming/take_row.hpp"

#include "cpython/import.hpp"

#include "streaming/hand_over.hpp"
#include "streaming/producer_count.hpp"

namespace base::streaming {
namespace {
const Name get{"get"}, Empty{"Empty"};
// How long a reader waits on an empty queue before it looks whether its producers are gone.
constexpr double poll_seconds = 0.1;
}  // namespace

Object take_row(const Object& object) {
    // While rows flow the first look finds one, and that is all a row costs.
    if (Object row = take_queued(object)) return row;
    // Only an empty queue asks whether a receive thread still runs; once none does, the last
    // look decides, so a row put just before its thread ended is still taken.
    // Made once and never freed: a static Object would be released by the C runtime's exit
    // handlers, after the interpreter is gone.
    struct Wait {
        Object block = Object::boolean(true), no_wait = Object::boolean(false),
               timeout = Object::number(poll_seconds), empty = cpy::import_module("queue").attr(Empty);
    };
    static const Wait& w = *new Wait;
    const Object &block = w.block, &no_wait = w.no_wait, &timeout = w.timeout, &empty = w.empty;
    for (;;) {
        const bool fed = producers::any(object);
        try {
            Object queue = object.attr(attr::queue_);
            return fed ? queue.call_method(get, block, timeout) : queue.call_method(get, no_wait);
        } catch (const cpy::PythonError&) {
            if (!cpy::error_matches(empty)) throw;
            cpy::clear_error();
            if (!fed) return Object();
        }
    }
}

}  // namespace base::streaming
