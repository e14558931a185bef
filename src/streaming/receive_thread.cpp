// The receive thread: quota, its own channel, the subscription, and every row put on queue_.
#include "streaming/hand_over.hpp"
#include "streaming/producer_count.hpp"
#include "streaming/streaming.hpp"

#include <optional>

namespace base::streaming {
namespace {

const Name Channel{"Channel"};
const Name set_product_info{"set_product_info"};
namespace generator {
const Name i020{"i020"}, i080{"i080"}, i030{"i030"}, i060{"i060"}, kbar{"kbar"}, f06{"f06"}, f03{"f03"},
    f03_tpex{"f03_tpex"}, f04{"f04"}, ohl{"ohl"};
}

// The two receive threads differ only in where the table code comes from and in the
// generator of "TAIEX" with the table code "2".
struct Variant {
    std::optional<Object> fixed_table;  // Sorvane2: the argument; Sorvane: read from the object at each use

    Object table(const Object& self) const { return fixed_table ? *fixed_table : self.attr(attr::table); }
};

// Declares the pass's subscription on the channel and returns its generator method, or None
// when no row of the subscription table holds.
Object declare(const Object& self, const Object& channel, const Variant& variant) {
    const Object my_group = cpy::split(self.attr(attr::prodid), text::bar);
    auto subscribe = [&](const Object& code, const Object& products, const Name& method) {
        channel.attr(set_product_info)(code, products);
        return channel.attr(method);
    };
    auto tick = [&](const Name& on, const Name& off) -> Object {
        return self.attr(attr::test_tick).truthy() ? Object(on) : Object(off);
    };
    auto table_is = [&](const Name& code) { return variant.table(self).equals(code); };
    auto prodid_is = [&](const Name& product) { return self.attr(attr::prodid).equals(product); };

    if (table_is(table::I020)) return subscribe(tick(subscription::IA2, subscription::IA20), my_group, generator::i020);
    if (table_is(table::I080)) return subscribe(tick(subscription::IA8, subscription::IA80), my_group, generator::i080);
    if (table_is(table::I030)) return subscribe(variant.table(self), my_group, generator::i030);
    if (table_is(table::I060)) {
        const Py_ssize_t count = my_group.size();
        Object suffixed = cpy::new_list();
        for (Py_ssize_t i = 0; i < count; ++i)
            cpy::append(suffixed, cpy::concat(my_group[i], subscription::i060_suffix));
        return subscribe(variant.table(self), suffixed, generator::i060);
    }
    if (table_is(table::kbar)) return subscribe(variant.table(self), my_group, generator::kbar);
    if (table_is(table::F06)) return subscribe(tick(subscription::F06, subscription::F06A), my_group, generator::f06);
    if (prodid_is(table::TAIEX)) {
        Object products = cpy::new_list();
        cpy::append(products, self.attr(attr::prodid));
        channel.attr(set_product_info)(subscription::F03, products);
        if (variant.fixed_table) return channel.attr(generator::f03);
        if (table_is(table::taiex_listed)) return channel.attr(generator::f03);
        if (table_is(table::taiex_otc)) return channel.attr(generator::f03_tpex);
        return Object::none();
    }
    if (prodid_is(table::OrderSum)) {
        Object products = cpy::new_list();
        cpy::append(products, self.attr(attr::prodid));
        return subscribe(subscription::F04, products, generator::f04);
    }
    if (table_is(table::ohl)) return subscribe(subscription::ohl, my_group, generator::ohl);
    return Object::none();
}

void receive(const Namespace& m, const Object& self, const Variant& variant) {
    producers::Running running(self);

    // The codes seen so far are a set, so that a long list (the warrants are some 20,000) costs
    // one pass and not a comparison with every earlier code, which would hold the lock for seconds.
    Object order_group = cpy::new_list(), seen = cpy::new_set();
    cpy::Iterator codes(cpy::split(self.attr(attr::prodid), text::bar));
    while (Object code = codes.next())
        if (cpy::add_new(seen, code)) cpy::append(order_group, code);
    const Object num = Object::integer(static_cast<long>(order_group.size()));

    const Object status = cpy::split(m.get(global::CheckFull)(num), text::comma);
    if (m.get(global::int_)(status[0]).equals(Object::integer(quota_refused))) {
        m.print(cpy::concat(text::quota_exceeded, status[1]));
        return;
    }

    const Object address = cpy::split(m.get(global::ip), text::colon);
    const Object host = address[0];
    const Object port = m.get(global::int_)(address[1]);
    const Object mychannel = m.get(global::channel).attr(Channel)(host, port, m.get(global::global_user),
                                                                   m.get(global::pwd));

    if (self.attr(attr::prodid).equals(table::TAIEX) && variant.table(self).differs(table::taiex_listed) &&
        variant.table(self).differs(table::taiex_otc))
        return;

    // A generator that ends is declared again at once; an ordinary error ends the thread,
    // marked on the object and on the console. Interrupts and exit requests pass.
    try {
        for (;;) {
            Object func = declare(self, mychannel, variant);
            put_rows(self, func());
        }
    } catch (const cpy::PythonError&) {
        if (!cpy::error_is_ordinary()) throw;
        Object error = cpy::take_error();
        self.set_attr(attr::is_disconnected, Object::boolean(true));
        m.print(error);
        m.print(text::disconnected);
    }
}

}  // namespace

Object sorvane_receive(Namespace m, Object self) {
    receive(m, self, Variant{});
    return Object::none();
}

Object sorvane2_receive(Namespace m, Object self, Object table) {
    receive(m, self, Variant{table});
    return Object::none();
}

}  // namespace base::streaming
