// The module's operations as the classes and the module body bind them.
#pragma once
#include "cpython/call.hpp"
#include "cpython/containers.hpp"
#include "cpython/function.hpp"
#include "cpython/iteration.hpp"
#include "cpython/pending_error.hpp"
#include "cpython/text.hpp"
#include "module/texts.hpp"

namespace base {

using cpy::Generator;
using cpy::Namespace;
using cpy::Object;

// Module functions.
Object Sorvane_Login(Namespace m, Object account, Object password, Object ip_login, Object ip_query,
                     Object ip_recovery, Object ip_basic);
Object IsPermission(Namespace m, Object ptype);
Object CheckFull(Namespace m, Object number);

// The gate of every permission-checked operation: what `IsPermission` (as the module names it
// now) answers for `ptype` when that refuses, else a null Object.
Object permission_refusal(const Namespace& m, const Object& ptype);

// Binds the module functions and the two classes into the module namespace.
void bind_functions(const Namespace& m);
void bind_classes(const Namespace& m);

}  // namespace base
