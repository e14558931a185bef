// The subscription objects' methods: construction, receive threads, callback loops, live generators.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

// The constructors' first steps: record the login status, then refuse a caller who is not
// logged in ("Not Login") and a blank product text, each with its console line.
bool passes_gates(const Namespace& m, const Object& self, const Object& permission_argument, const Object& product);

// Sorvane
Object sorvane_init(Namespace m, Object self, Object qkey, Object ptype, Object table, Object test_tick);
Object set_call_back_function(Namespace m, Object self, Object func);
Object sorvane_start_query(Namespace m, Object self);
Object sorvane_receive(Namespace m, Object self);
Generator quote_on_notify(Namespace m, Object self);
Generator queue_on_taiex(Namespace m, Object self);
Generator quote_on_kbar(Namespace m, Object self, Object number);
Object get_OHL(Namespace m, Object self, Object ptype, Object prod);
Generator quote_on_OHL(Namespace m, Object self);

// Sorvane2
Object sorvane2_init(Namespace m, Object self, Object product, Object func, Object test_tick);
Object set_query(Namespace m, Object self, Object table);
Object sorvane2_receive(Namespace m, Object self, Object table);
Object sorvane2_start_query(Namespace m, Object self);

}  // namespace base::streaming
