// The single-shot queries: last data, products, after-hours data, fix prices, the product list.
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "queries/queries.hpp"

namespace base::queries {
using answer::json;

// The only query that reports a failed exchange: its text on the console and -4.
Object get_last_data(Namespace m, Object self, Object ptype, Object prod_, Object table_) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) return p;
    Object url = web_address(m, global::ip_rec, path::get_recovery_last);
    Object body;
    try {
        body = post_form(m, url, {{field::product_type, ptype}, {field::product, prod_}, {field::table, table_}})
                   .attr(answer::text);
    } catch (const cpy::PythonError&) {
        if (!cpy::error_is_ordinary()) throw;
        Object error = cpy::take_error();
        m.print(m.get(global::str)(error));
        return Object::integer(failure_code);
    }
    return cpy::list_of(cpy::split(body, text::newline));
}

Object get_product(Namespace m, Object, Object ptype, Object prod_) {
    if (Object p = permission_refusal(m, ptype)) return p;
    Object url = web_address(m, global::ip_bas, path::get_product, ptype);
    return post_form(m, url, {{field::prod, prod_}}).attr(json)();
}

Object get_after_hour(Namespace m, Object, Object ptype, Object prod_) {
    if (Object p = permission_refusal(m, ptype)) return p;
    Object url = web_address(m, global::ip_bas, path::get_after_hours, ptype);
    return post_form(m, url, {{field::prod, prod_}}).attr(json)();
}

Object get_fix_price(Namespace m, Object self, Object product_) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) return p;
    Object url = web_address(m, global::ip_rec, path::get_fix_price);
    return post_form(m, url, {{field::prod, product_}}).attr(json)();
}

Object get_list(Namespace m, Object self) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) return p;
    return self.attr(attr::all_product_id);
}

}  // namespace base::queries
