// quote_on_kbar: the K-bar history from the recovery server, then the live bars of queue_.
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "streaming/live_item.hpp"
#include "streaming/streaming.hpp"
#include "streaming/thread_start.hpp"

namespace base::streaming {

Generator quote_on_kbar(Namespace m, Object self, Object number) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) {
        co_yield p;
        co_return;
    }
    if (self.attr(attr::table).differs(table::kbar)) {
        co_yield Object::integer(not_applicable_code);
        co_return;
    }
    // Started before the history is asked for: bars that arrive meanwhile wait in queue_.
    if (!started_receive_thread(m, self, attr::Sorvane_receive, cpy::tuple())) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    Object url = web_address(m, global::ip_rec, path::get_kbar);
    Object form = form_fields({{field::product_type, self.attr(attr::ptype)},
                               {field::product, self.attr(attr::prodid)},
                               {field::num, number}});
    Object history;
    try {
        history = post_form(m, url, form).attr(answer::json)();
    } catch (const cpy::PythonError&) {  // interrupts too: the stream's own thread runs on
        cpy::clear_error();
    }
    if (!history) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    // Each element as the server sent it; an answer that cannot be iterated raises here.
    cpy::Iterator bars(history);
    while (Object bar = bars.next()) co_yield bar;
    for (;;) {
        auto [item, last] = next_live_item(self);
        co_yield item;
        if (last) co_return;
    }
}

}  // namespace base::streaming
