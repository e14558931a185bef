// Sorvane_Login: logs in through the sibling package and records the login state.
#include "module/base.hpp"

namespace base {
namespace {
const Name Login{"Login"};
const Name check_version{"check_version"};
const Name check_login_status{"check_login_status"};
const Name check_time{"check_time"};
const Name Channel{"Channel"};
const Name rtn_status{"rtn_status"};
const Name get_status{"get_status"};
const Name close{"close"};
const Name Thread{"Thread"};
const Name start{"start"};
const Name target{"target"};
const Name args{"args"};
const Name daemon{"daemon"};
}  // namespace

// Nothing is caught: whatever fails reaches the caller, and the globals set before it keep their values.
Object Sorvane_Login(Namespace m, Object account, Object password, Object ip_login, Object ip_query,
                     Object ip_recovery, Object ip_basic) {
    m.set(global::global_user, account);
    m.set(global::pwd, password);
    m.set(global::login, m.get(global::ac).attr(Login)(account, password, ip_login));
    m.get(global::login).attr(check_version)(account, text::version);

    m.set(global::ip, ip_query);
    m.set(global::ip_rec, ip_recovery);
    m.set(global::ip_bas, ip_basic);
    m.set(global::ip_login_, ip_login);

    Object open_channel = m.get(global::channel).attr(Channel);
    Object host = cpy::split(ip_query, text::colon)[0];
    Object port = m.get(global::int_)(cpy::split(ip_query, text::colon)[1]);
    Object mychannel = open_channel(host, port, account, password);

    m.set(global::account_status, mychannel.attr(rtn_status));
    if (m.get(global::account_status).equals(Object::integer(permitted_code)))
        m.get(global::login).attr(check_login_status)(account, Object::integer(0));
    m.set(global::mc_status, mychannel.attr(get_status)(text::stat));
    mychannel.attr(close)();

    Object post_msg = cpy::concat(m.get(global::global_user), text::dot, m.get(global::login).attr(check_time));
    Object login_status_thread = cpy::call_with_keywords(
        m.get(global::threading).attr(Thread),
        {{target, m.get(global::login).attr(check_login_status)},
         {args, cpy::tuple(post_msg, Object::integer(1))},
         {daemon, Object::boolean(true)}});
    login_status_thread.attr(start)();
    return m.get(global::account_status);
}

}  // namespace base
