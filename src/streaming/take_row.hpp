// A reader's take from queue_: it waits only while a receive thread of the object can still put.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

// The next item of `object.queue_`, waiting while a receive thread of the object runs; null once
// the queue is empty and none runs any more, so a reader never waits on a stream that is gone.
Object take_row(const Object& object);

}  // namespace base::streaming
