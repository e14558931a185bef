// Which subscription objects still have receive threads feeding their queue_.
#pragma once
#include "module/base.hpp"

namespace base::streaming::producers {

// Counts, per object, the receive threads that run or have been asked for and not yet begun.
// Kept apart from the object's attributes; read and written only under the interpreter's lock.
// An object that can be weakly referenced (Sorvane and Sorvane2 can) is not kept alive by its
// count: the count goes when the object dies.

// A reader is about to ask for a receive thread of `object`; withdraw if the start raised.
void announce(const Object& object);
void withdraw(const Object& object);
bool any(const Object& object);

// Registers the fork hook that empties the count in a forked child; once, from the module body.
void forget_in_forked_children(const Namespace& m);

// Held by a receive thread's body from its first step to its end, by any path.
class Running {
public:
    explicit Running(const Object& object);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    const void* key_;
};

}  // namespace base::streaming::producers
