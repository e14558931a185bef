// The HTTPS query methods of Sorvane.
#pragma once
#include "module/base.hpp"

namespace base::queries {

Object get_last_data(Namespace m, Object self, Object ptype, Object prod, Object table);
Object get_product(Namespace m, Object self, Object ptype, Object prod);
Object get_after_hour(Namespace m, Object self, Object ptype, Object prod);
Object get_list(Namespace m, Object self);
Object get_fix_price(Namespace m, Object self, Object product);

}  // namespace base::queries
