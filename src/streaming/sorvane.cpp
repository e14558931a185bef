// Sorvane construction: the login and blank gates, the product-list fetch and filter, the queues.
#include "module/web_address.hpp"
#include "streaming/streaming.hpp"

namespace base::streaming {
namespace {
const Name get{"get"};
const Name json{"json"};
}  // namespace

bool passes_gates(const Namespace& m, const Object& self, const Object& permission_argument, const Object& product) {
    self.set_attr(attr::user_permission, m.get(global::account_status));
    if (permission_refusal(m, permission_argument)) {
        m.print(text::not_login);
        return false;
    }
    // The stripped text serves only this test.
    if (cpy::strip(product).equals(text::empty)) {
        m.print(text::blank_product);
        return false;
    }
    return true;
}

Object sorvane_init(Namespace m, Object self, Object qkey, Object ptype, Object table, Object test_tick) {
    if (!passes_gates(m, self, ptype, qkey)) return Object::none();
    self.set_attr(attr::prodid, qkey);
    self.set_attr(attr::ptype, ptype);
    self.set_attr(attr::table, table);
    self.set_attr(attr::test_tick, test_tick);
    self.set_attr(attr::is_disconnected, Object::boolean(false));

    // Whatever goes wrong with the product list, interrupts included, gives up silently.
    try {
        Object url = web_address(m, global::ip_bas, path::get_list, ptype);
        self.set_attr(attr::all_product_id, m.get(global::requests).attr(get)(url).attr(json)());
    } catch (const cpy::PythonError&) {
        cpy::clear_error();
        self.set_attr(attr::all_product_id, Object::integer(failure_code));
        return Object::none();
    }

    // A code's key is the part before "/"; the exemptions are the table "I060" and the whole
    // product texts "TAIEX" and "OrderSum".
    Object kept = cpy::new_list();
    cpy::Iterator pieces(cpy::split(qkey, text::bar));
    while (Object piece = pieces.next()) {
        Object key = cpy::split(piece, text::slash)[0];
        if (!self.attr(attr::all_product_id).contains(key) && table.differs(table::I060) &&
            qkey.differs(table::TAIEX) && qkey.differs(table::OrderSum)) {
            m.print(cpy::concat(text::no_such_product, piece));
            continue;
        }
        cpy::append(kept, piece);
    }
    self.set_attr(attr::prodid, cpy::join(text::bar, kept));

    self.set_attr(attr::queue_, m.get(global::Queue)());
    self.set_attr(attr::queue_other, m.get(global::Queue)());
    return Object::none();
}

Object set_call_back_function(Namespace, Object self, Object func) {
    self.set_attr(attr::call_back_function, func);
    return Object::none();
}

}  // namespace base::streaming
