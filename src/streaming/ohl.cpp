// get_OHL and quote_on_OHL: the open-high-low snapshot, then the rows of queue_other.
#include "cpython/operators.hpp"
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "streaming/streaming.hpp"

namespace base::streaming {
namespace {
const Name get{"get"};
}

// No handler: every failure of the exchange or of the first-cell test reaches the caller.
Object get_OHL(Namespace m, Object, Object ptype, Object prod) {
    if (Object p = permission_refusal(m, ptype)) return p;
    Object url = web_address(m, global::ip_bas, path::get_OHL, ptype);
    Object snapshot = post_form(m, url, {{field::prod, prod}}).attr(answer::json)();
    // Only this one cell is looked at: an empty first cell of the first row is dropped.
    Object first_row = cpy::item(snapshot, 0);
    if (cpy::item(first_row, 0).equals(text::empty)) cpy::delete_item(first_row, 0);
    return snapshot;
}

// Asks no permission and starts no thread: queue_other is fed by code outside the module, so the
// wait for its next item has no end, and an interrupt of the waiting thread ends it.
Generator quote_on_OHL(Namespace, Object self) {
    Object snapshot = self.attr(attr::get_OHL);
    co_yield snapshot(self.attr(attr::ptype), self.attr(attr::prodid));
    for (;;) {
        Object row = self.attr(attr::queue_other).call_method(get);
        if (row.equals(text::failure_marker)) {
            co_yield Object::integer(failure_code);
            continue;
        }
        Object ret_data = cpy::split(row, text::comma);
        if (cpy::split(self.attr(attr::prodid), text::bar).contains(cpy::item(ret_data, 0)) ||
            self.attr(attr::prodid).equals(table::TAIEX))
            co_yield ret_data;
    }
}

}  // namespace base::streaming
