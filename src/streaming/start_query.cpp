// start_query of both classes: the permission gate, the receive threads, the callback loop.
#include "streaming/thread_start.hpp"
#include "streaming/take_row.hpp"
#include "streaming/streaming.hpp"

namespace base::streaming {
namespace {

// call_back_function is read afresh for every call and always given a new list.
void call_back(const Object& self, const Object& argument) {
    Object list = cpy::new_list();
    cpy::append(list, argument);
    self.attr(attr::call_back_function)(list);
}

// Hands every row to the callback until the failure marker, or until the queue is empty and no
// receive thread of the object runs any more; either way the callback's last call is [-4].
Object deliver(const Object& self) {
    for (;;) {
        Object rec_data = take_row(self);
        if (!rec_data || rec_data.equals(text::failure_marker)) {
            call_back(self, Object::integer(failure_code));
            return Object::none();
        }
        self.attr(attr::call_back_function)(cpy::split(rec_data, text::comma));
    }
}

bool refused(const Namespace& m, const Object& self) {
    Object p = permission_refusal(m, self.attr(attr::ptype));
    if (p) call_back(self, p);
    return static_cast<bool>(p);
}

}  // namespace

Object sorvane_start_query(Namespace m, Object self) {
    if (refused(m, self)) return Object::none();
    // A start that fails, for any reason, interrupts included, is reported as [-4].
    if (!started_receive_thread(m, self, attr::Sorvane_receive, cpy::tuple())) {
        call_back(self, Object::integer(failure_code));
        return Object::none();
    }
    return deliver(self);
}

Object sorvane2_start_query(Namespace m, Object self) {
    if (refused(m, self)) return Object::none();
    try {
        cpy::Iterator tables(self.attr(attr::tables));
        while (Object table = tables.next())
            start_receive_thread(m, self, self.attr(attr::Sorvane2_receive), cpy::tuple(table));
    } catch (const cpy::PythonError&) {
        cpy::clear_error();
        call_back(self, Object::integer(failure_code));
        return Object::none();
    }
    return deliver(self);
}

}  // namespace base::streaming
