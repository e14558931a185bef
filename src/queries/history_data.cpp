// get_history_data: the records of a time range, one field list per line of the answer.
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "queries/queries.hpp"

namespace base::queries {

Generator get_history_data(Namespace m, Object self, Object time_start, Object time_end) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) {
        co_yield p;
        co_return;
    }
    Object url = web_address(m, global::ip_rec, path::get_recovery2d);
    Object form = form_fields({{field::time_start, time_start},
                               {field::time_end, time_end},
                               {field::product_type, self.attr(attr::ptype)},
                               {field::product, self.attr(attr::prodid)},
                               {field::table, self.attr(attr::table)}});
    Object body;
    try {
        body = post_form(m, url, form).attr(answer::text);
    } catch (const cpy::PythonError&) {
        if (!cpy::error_is_ordinary()) throw;
        cpy::clear_error();
    }
    if (!body) {
        co_yield Object::integer(failure_code);
        co_return;
    }
    // Neither stripped nor filtered: an answer that ends in a line feed ends in an empty record.
    cpy::Iterator lines(cpy::split(body, text::newline));
    while (Object line = lines.next()) co_yield cpy::split(line, text::comma);
}

}  // namespace base::queries
