// The per-row hand-over as interpreter bytecode.
#include "streaming/hand_over.hpp"

#include "cpython/import.hpp"

namespace base::streaming {
namespace {

// Made once by the module body and kept for the life of the process. The two per-row loops
// are interpreter bytecode: there a call of the queue's Python-level put or get, and the
// attribute reads before it, cost less than the same steps taken from C.
struct HandOver {
    Object empty;     // queue.Empty
    Object put_rows;  // the receive thread's loop
    Object take;      // a reader's look that never waits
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

Object take_queued(const Object& object) {
    try {
        return hand_over->take(object);
    } catch (const cpy::PythonError&) {
        if (!cpy::error_matches(hand_over->empty)) throw;
        cpy::clear_error();
        return Object();
    }
}

}  // namespace base::streaming
