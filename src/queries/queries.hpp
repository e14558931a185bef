// The HTTPS query and recovery methods of Sorvane.
#pragma once
#include "module/base.hpp"

namespace base::queries {

Object get_last_data(Namespace m, Object self, Object ptype, Object prod, Object table);
Object get_product(Namespace m, Object self, Object ptype, Object prod);
Object get_after_hour(Namespace m, Object self, Object ptype, Object prod);
Object get_list(Namespace m, Object self);
Object get_fix_price(Namespace m, Object self, Object product);

Generator get_history_data(Namespace m, Object self, Object time_start, Object time_end);
Generator recover_on_notify(Namespace m, Object self, Object is_recover_last);

// recover_some_days_ago and the two login-server queries it asks first.
Object get_permission(Namespace m, Object self);
Object get_date(Namespace m, Object self);
Generator recover_some_days_ago(Namespace m, Object self);

}  // namespace base::queries
