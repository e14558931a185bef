// recover_some_days_ago and the two login-server queries it stands on: level and server date.
#include "cpython/operators.hpp"
#include "cpython/scope.hpp"
#include "cpython/utf8_stream.hpp"
#include "module/form_post.hpp"
#include "module/web_address.hpp"
#include "queries/queries.hpp"

namespace base::queries {
namespace {

const Name datetime_type{"datetime"}, strptime{"strptime"}, timedelta{"timedelta"}, strftime{"strftime"};

// A run ends once its last offset reaches this, however many days were empty.
constexpr long last_offset_limit = 14;

// The last day offset of a run at a permission level; 0 for a text that is no level.
long last_offset_at(const Object& level) {
    if (level.equals(level::two_days)) return 1;
    if (level.equals(level::five_days)) return 4;
    return 0;
}

// The text of one day's answer, streamed and decoded as it arrives. An error status, a broken
// stream and bytes that are not UTF-8 raise; the answer is closed whichever way it ends, and what
// was decoded before an error that the answer's scope swallows is the day's text.
Object day_answer(const Namespace& m, const Object& url, const Object& form) {
    // A character whose bytes fall into two chunks is carried over, not taken for an error.
    cpy::Utf8Stream decoder;
    cpy::with_scope(post_form_streamed(m, url, form), [&](const Object& response) {
        response.call_method(answer::raise_for_status);
        Object chunk_size = Object::integer(answer::day_chunk_bytes);
        cpy::Iterator chunks(
            cpy::call_with_keywords(response.attr(answer::iter_content), {{answer::chunk_size, chunk_size}}));
        while (Object chunk = chunks.next()) decoder.feed(chunk);
        decoder.finish();
    });
    return decoder.text();
}

}  // namespace

Object get_permission(Namespace m, Object) {
    Object url = web_address(m, global::ip_login_, path::dunmere_permission);
    return post_form(m, url, {{field::email, m.get(global::global_user)}}).attr(answer::text);
}

Object get_date(Namespace m, Object) {
    Object url = web_address(m, global::ip_login_, path::get_date);
    Object date = post_form(m, url, {{field::server_time, text::server_time}}).attr(answer::text);
    try {
        return cpy::strip(date);
    } catch (const cpy::PythonError&) {
        if (!cpy::error_is_ordinary()) throw;
        cpy::clear_error();
        return Object::integer(failure_code);
    }
}

Generator recover_some_days_ago(Namespace m, Object self) {
    if (Object p = permission_refusal(m, self.attr(attr::ptype))) {
        co_yield p;
        co_return;
    }
    Object url = web_address(m, global::ip_rec, path::get_some_days);
    long rdays = last_offset_at(self.call_method(attr::Sorvane_get_permission));
    if (rdays == 0) {
        co_yield Object::integer(not_applicable_code);
        co_return;
    }
    Object _date = m.get(global::datetime).attr(datetime_type).attr(strptime)(
        self.call_method(attr::Sorvane_get_date), text::date_format);
    // Newest day first, one calendar day back per request; an empty day reaches one day further.
    for (long co = 0; co <= rdays;) {
        Object day = cpy::add(_date, m.get(global::datetime).attr(timedelta)(Object::integer(-co)));
        Object fdays = day.call_method(strftime, text::date_format);
        ++co;
        Object form = form_fields({{field::product_type, self.attr(attr::ptype)},
                                   {field::product, self.attr(attr::prodid)},
                                   {field::table, self.attr(attr::table)},
                                   {field::mydate, fdays}});
        Object day_text;
        try {
            day_text = day_answer(m, url, form);
        } catch (const cpy::PythonError&) {
            if (!cpy::error_is_ordinary()) throw;
            cpy::clear_error();
        }
        if (!day_text) {  // a failed day ends the run: the days before it are not asked for
            co_yield Object::integer(failure_code);
            co_return;
        }
        if (day_text.equals(text::empty)) {
            if (++rdays >= last_offset_limit) co_return;
            continue;
        }
        cpy::Iterator records(cpy::split(cpy::strip(day_text), text::newline));
        while (Object record = records.next()) co_yield cpy::split(record, text::comma);
    }
}

}  // namespace base::queries
