// Starting a receive thread, counted as a producer of its object's queue_ from the request on.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

// Asks _thread.start_new_thread for a receive thread of `object` running `target(*args)`.
void start_receive_thread(const Namespace& m, const Object& object, const Object& target, const Object& args);

// The same with the bound method `object.<method>` as the target, for a reader that reports a
// failed start as a code: any exception of the start, fetching the method included, interrupts
// too, is dropped and the answer is false.
bool started_receive_thread(const Namespace& m, const Object& object, const Name& method, const Object& args);

}  // namespace base::streaming
