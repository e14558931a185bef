// The per-object count of receive threads and the reader's wait on queue_.
#include "streaming/producers.hpp"

#include <unordered_map>

namespace base::streaming {
namespace producers {
namespace {

struct Count {
    long announced = 0;  // asked for, not yet running
    long running = 0;
};

// An object is a key only while it has a thread, which holds a reference to it, so its
// address cannot be reused while it is here.
std::unordered_map<const void*, Count>& counts() {
    static auto* table = new std::unordered_map<const void*, Count>;
    return *table;
}

void forget_if_idle(std::unordered_map<const void*, Count>::iterator it) {
    if (it->second.announced <= 0 && it->second.running <= 0) counts().erase(it);
}

}  // namespace

void announce(const Object& object) { ++counts()[object.get()].announced; }

void withdraw(const Object& object) {
    auto it = counts().find(object.get());
    if (it == counts().end()) return;
    --it->second.announced;
    forget_if_idle(it);
}

bool any(const Object& object) { return counts().count(object.get()) != 0; }

Running::Running(const Object& object) : key_(object.get()) {
    Count& count = counts()[key_];
    if (count.announced > 0) --count.announced;
    ++count.running;
}

Running::~Running() {
    auto it = counts().find(key_);
    if (it == counts().end()) return;
    --it->second.running;
    forget_if_idle(it);
}

}  // namespace producers

namespace {
const Name start_new_thread{"start_new_thread"};
const Name get{"get"};
// How long a reader waits on an empty queue before it looks whether its producers are gone.
constexpr double poll_seconds = 0.1;

const Object& queue_empty() {
    static const Name Empty{"Empty"};
    static const Object& empty = *new Object(cpy::import_module("queue").attr(Empty));
    return empty;
}
}  // namespace

void start_receive_thread(const Namespace& m, const Object& object, const Object& target, const Object& args) {
    Object start = m.get(global::_thread).attr(start_new_thread);
    producers::announce(object);
    try {
        start(target, args);
    } catch (const cpy::PythonError&) {
        producers::withdraw(object);
        throw;
    }
}

Object take_row(const Object& object) {
    static const Object& block = *new Object(Object::boolean(true));
    static const Object& no_wait = *new Object(Object::boolean(false));
    static const Object& timeout = *new Object(Object::number(poll_seconds));
    const Object& empty = queue_empty();
    bool waited = false;  // the first look never waits: while rows flow, it is the only one
    for (;;) {
        Object queue = object.attr(attr::queue_);
        const bool fed = producers::any(object);
        const bool wait = fed && waited;
        try {
            // Rows already queued come first, also once no producer is left.
            return wait ? queue.call_method(get, block, timeout) : queue.call_method(get, no_wait);
        } catch (const cpy::PythonError&) {
            if (!cpy::error_matches(empty)) throw;
            cpy::clear_error();
            if (!fed) return Object();
            waited = true;
        }
    }
}

}  // namespace base::streaming
