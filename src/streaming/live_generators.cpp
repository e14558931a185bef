// quote_on_notify and queue_on_taiex: the live rows of a Sorvane object, one item per request.
#include "streaming/live_item.hpp"
#include "streaming/thread_start.hpp"
#include "streaming/streaming.hpp"

namespace base::streaming {
namespace {

// Both methods are this one body; which rows arrive is the receive thread's choice.
Generator live_rows(Namespace m, Object self) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) {
        co_yield p;
        co_return;
    }
    if (!started_receive_thread(m, self, attr::Sorvane_receive, cpy::tuple())) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    for (;;) {
        auto [item, last] = next_live_item(self);
        co_yield item;
        if (last) co_return;
    }
}

}  // namespace

Generator quote_on_notify(Namespace m, Object self) { return live_rows(std::move(m), std::move(self)); }
Generator queue_on_taiex(Namespace m, Object self) { return live_rows(std::move(m), std::move(self)); }

}  // namespace base::streaming
