// Which subscription objects still have receive threads feeding their queue_, and the reader's take.
#pragma once
#include "module/base.hpp"

namespace base::streaming {

// Counts, per object, the receive threads that run or have been asked for and not yet begun.
// Kept apart from the object's attributes; read and written only under the interpreter's lock.
namespace producers {

// A reader is about to ask for a receive thread of `object`; withdraw if the start raised.
void announce(const Object& object);
void withdraw(const Object& object);
bool any(const Object& object);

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

}  // namespace producers

// Makes the per-row loops; the module body calls it once, before any thread can use them.
void prepare_hand_over();

// Puts every row of `rows` on `object.queue_`, the attribute read afresh for each put.
void put_rows(const Object& object, const Object& rows);

// Asks _thread.start_new_thread for a receive thread of `object` running `target(*args)`.
void start_receive_thread(const Namespace& m, const Object& object, const Object& target, const Object& args);

// The same with the bound method `object.<method>` as the target, for a reader that reports a
// failed start as a code: any exception of the start, fetching the method included, interrupts
// too, is dropped and the answer is false.
bool started_receive_thread(const Namespace& m, const Object& object, const Name& method, const Object& args);

// The next item of `object.queue_`, waiting while a receive thread of the object runs; null once
// the queue is empty and none runs any more, so a reader never waits on a stream that is gone.
Object take_row(const Object& object);

}  // namespace base::streaming
