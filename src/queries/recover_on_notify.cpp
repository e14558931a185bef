// recover_on_notify: the stored records that pass the test-tick filter, then the live rows.
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "queries/queries.hpp"
#include "streaming/live_item.hpp"
#include "streaming/thread_start.hpp"

namespace base::queries {
namespace {

const Name Stock{"Stock"}, Warrant{"Warrant"};
const Name test_tick_record{"1"};  // last field of a record made by a test tick

// A test tick of a stock or warrant is left out when the object asks for real ticks only.
// The attributes are read for each record, the tests in this order and only as far as needed.
bool left_out(const Object& self, const Object& record) {
    Object ptype = self.attr(attr::ptype);
    if (!ptype.equals(Stock) && !ptype.equals(Warrant)) return false;
    if (!record[-1].equals(test_tick_record)) return false;
    return !self.attr(attr::test_tick).truthy();
}

}  // namespace

Generator recover_on_notify(Namespace m, Object self, Object is_recover_last) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) {
        co_yield p;
        co_return;
    }
    // The thread starts first, so that no row that arrives during the request is missed.
    if (!streaming::started_receive_thread(m, self, attr::Sorvane_receive, cpy::tuple())) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    const Name& path = is_recover_last.truthy() ? path::get_recovery_last : path::get_recovery_b;
    Object url = web_address(m, global::ip_rec, path);
    Object form = form_fields({{field::product_type, self.attr(attr::ptype)},
                               {field::product, self.attr(attr::prodid)},
                               {field::table, self.attr(attr::table)}});
    Object body;
    try {
        body = post_form(m, url, form).attr(answer::text);
    } catch (const cpy::PythonError&) {  // interrupts too: the stream's own thread runs on
        cpy::clear_error();
    }
    if (!body) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    cpy::Iterator records(cpy::split(cpy::strip(body), text::newline));
    while (Object record = records.next()) {
        Object fields = cpy::split(record, text::comma);
        if (!left_out(self, fields)) co_yield fields;
    }
    for (;;) {
        auto [item, last] = streaming::next_live_item(self);
        co_yield item;
        if (last) co_return;
    }
}

}  // namespace base::queries
