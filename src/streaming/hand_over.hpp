// The per-row hand-over through queue_: the receive thread's puts and a reader's first look.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

// Takes the interpreter's queue and threading classes as they are; the module body calls it
// once, before any thread can hand a row over.
void prepare_hand_over();

// Puts every row of `rows` on `object.queue_`, the attribute read afresh for each put.
void put_rows(const Object& object, const Object& rows);

// The next item of `object.queue_` if one is there now, as its get(False) would take it; null
// when it is empty.
Object take_queued(const Object& object);

// The next item of `object.queue_` as its get(True, timeout) takes it, waiting at most `timeout`
// seconds; null when none came. The wait is the stock one, interruptible as that is.
Object wait_queued(const Object& object, const Object& timeout);

}  // namespace base::streaming
