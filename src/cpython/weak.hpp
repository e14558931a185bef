// Weak references that tell native code when their object dies.
#pragma once
#include "cpython/object.hpp"

namespace cpy {

// A weak reference to `object` whose death calls `on_death(key)` (under the interpreter's lock,
// as the object is freed); the notice comes only while the returned reference is kept. A null
// Object, no error set, when the object's type has no weak references.
Object watch_death(const Object& object, void (*on_death)(const void* key), const void* key);

}  // namespace cpy
