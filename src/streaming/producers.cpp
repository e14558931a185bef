// The per-object count of receive threads and the reader's wait on queue_.
#include "streaming/producers.hpp"

#include <unordered_map>

namespace base::streaming {
namespace producers {
namespace {

struct Count {
    Object held;         // keeps the key's address from being reused while it is counted
    long announced = 0;  // asked for, not yet running
    long running = 0;
};

std::unordered_map<const void*, Count>& counts() {
    static auto* table = new std::unordered_map<const void*, Count>;
    return *table;
}

Count& entry(const Object& object) {
    Count& count = counts()[object.get()];
    if (!count.held) count.held = object;
    return count;
}

void forget_if_idle(std::unordered_map<const void*, Count>::iterator it) {
    if (it->second.announced > 0 || it->second.running > 0) return;
    // Released only once the table is consistent again: freeing the object may run Python code.
    Object released = std::move(it->second.held);
    counts().erase(it);
}

}  // namespace

void announce(const Object& object) { ++entry(object).announced; }

void withdraw(const Object& object) {
    auto it = counts().find(object.get());
    if (it == counts().end()) return;
    --it->second.announced;
    forget_if_idle(it);
}

bool any(const Object& object) { return counts().count(object.get()) != 0; }

Running::Running(const Object& object) : key_(object.get()) {
    Count& count = entry(object);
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

// Made once by the module body and kept for the life of the process. The two per-row loops
// are interpreter bytecode: there a call of the queue's Python-level put or get, and the
// attribute reads before it, cost less than the same steps taken from C.
struct HandOver {
    Object empty;     // queue.Empty
    Object put_rows;  // the receive thread's loop
    Object take;      // a reader's look that never waits
    Object block = Object::boolean(true);
    Object no_wait = Object::boolean(false);
    Object timeout = Object::number(poll_seconds);
};
HandOver* hand_over = nullptr;

}  // namespace

void prepare_hand_over() {
    if (hand_over != nullptr) return;
    static const Name Empty{"Empty"}, put_rows_name{"put_rows"}, take_name{"take"};
    auto* made = new HandOver;
    made->empty = cpy::import_module("queue").attr(Empty);
    made->put_rows = cpy::python_function(
        "def put_rows(self, rows):\n"
        "    for row in rows:\n"
        "        self.queue_.put(row)\n",
        put_rows_name);
    made->take = cpy::python_function(
        "def take(self):\n"
        "    return self.queue_.get(False)\n",
        take_name);
    hand_over = made;
}

void put_rows(const Object& object, const Object& rows) { hand_over->put_rows(object, rows); }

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

bool started_receive_thread(const Namespace& m, const Object& object, const Name& method, const Object& args) {
    try {
        start_receive_thread(m, object, object.attr(method), args);
        return true;
    } catch (const cpy::PythonError&) {
        cpy::clear_error();
        return false;
    }
}

Object take_row(const Object& object) {
    const HandOver& h = *hand_over;
    // While rows flow the first look finds one, and that is all a row costs. Only an empty queue
    // asks whether a receive thread still runs; once none does, the last look decides, so a row
    // put just before its thread ended is still taken.
    bool waited = false;
    for (;;) {
        const bool fed = !waited || producers::any(object);
        try {
            if (!waited) return h.take(object);
            Object queue = object.attr(attr::queue_);
            return fed ? queue.call_method(get, h.block, h.timeout) : queue.call_method(get, h.no_wait);
        } catch (const cpy::PythonError&) {
            if (!cpy::error_matches(h.empty)) throw;
            cpy::clear_error();
            if (!fed) return Object();
            waited = true;
        }
    }
}

}  // namespace base::streaming
