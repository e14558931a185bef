// Sorvane2 construction and set_query: one product text, a callback, any number of table codes.
#include "streaming/streaming.hpp"

namespace base::streaming {
namespace {
const Name append{"append"};
}

Object sorvane2_init(Namespace m, Object self, Object product, Object func, Object test_tick) {
    if (!passes_gates(m, self, text::empty, product)) return Object::none();
    self.set_attr(attr::call_back_function, func);
    self.set_attr(attr::ptype, text::empty);
    self.set_attr(attr::prodid, product);
    self.set_attr(attr::test_tick, test_tick);
    self.set_attr(attr::tables, cpy::new_list());
    self.set_attr(attr::queue_, m.get(global::Queue)());
    return Object::none();
}

Object set_query(Namespace, Object self, Object table) {
    if (!self.attr(attr::tables).contains(table)) self.attr(attr::tables).attr(append)(table);
    return Object::none();
}

}  // namespace base::streaming
