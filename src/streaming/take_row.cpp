// The reader's take: the queued row at once, else a bounded wait that looks at the producers.
#include "streaming/take_row.hpp"

#include "streaming/hand_over.hpp"
#include "streaming/producer_count.hpp"

namespace base::streaming {
namespace {
// How long a reader waits on an empty queue before it looks whether its producers are gone.
constexpr double poll_seconds = 0.1;
}  // namespace

Object take_row(const Object& object) {
    // While rows flow the first look finds one, and that is all a row costs.
    if (Object row = take_queued(object)) return row;
    // Made once and never freed: a static Object would be released by the C runtime's exit
    // handlers, after the interpreter is gone.
    static const Object& timeout = *new Object(Object::number(poll_seconds));
    // Only an empty queue asks whether a receive thread still runs; once none does, the last
    // look decides, so a row put just before its thread ended is still taken.
    for (;;) {
        if (!producers::any(object)) return take_queued(object);
        if (Object row = wait_queued(object, timeout)) return row;
    }
}

}  // namespace base::streaming
