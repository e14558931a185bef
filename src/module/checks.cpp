// IsPermission and CheckFull: the two questions asked of the login state.
#include "module/base.hpp"

namespace base {

// 1 while a login object exists and the last login succeeded; -1 otherwise. The argument is unused.
Object IsPermission(Namespace m, Object /*ptype*/) {
    if (m.get(global::login).equals(Object::none())) return Object::integer(not_logged_in_code);
    if (m.get(global::account_status).differs(Object::integer(permitted_code)))
        return Object::integer(not_logged_in_code);
    return Object::integer(permitted_code);
}

Object permission_refusal(const Namespace& m, const Object& ptype) {
    Object p = m.get(global::IsPermission)(ptype);
    return p.differs(Object::integer(permitted_code)) ? p : Object();
}

// Whether `number` codes fit the remaining quota that the last login reported.
Object CheckFull(Namespace m, Object number) {
    Object pieces = cpy::split(m.get(global::mc_status), text::blank);
    if (pieces.size() < 2) return Object(text::no_quota_known);
    Object remained_order_number = m.get(global::int_)(pieces[1]);
    if (number.greater_than(remained_order_number))
        return cpy::concat(text::quota_refused_prefix, m.get(global::str)(remained_order_number));
    return Object(text::quota_fits);
}

}  // namespace base
