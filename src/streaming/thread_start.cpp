// Receive-thread starts through the module's `_thread`, announced to the producer count.
#include "streaming/thread_start.hpp"

#include "streaming/producer_count.hpp"

namespace base::streaming {
namespace {
const Name start_new_thread{"start_new_thread"};
}

void start_receive_thread(const Namespace& m, const Object& object, const Object& target, const Object& args) {
    Object start = m.get(global::_thread).attr(start_new_thread);
    producers::announce(object);
    try {
        start(target, args);
    } catch (const cpy::PythonError&) {
        producers::withdraw(object);
        throw;
    }
}

bool started_receive_thread(const Namespace& m, const Object& object, const Name& method, const Object& args) {
    try {
        start_receive_thread(m, object, object.attr(method), args);
        return true;
    } catch (const cpy::PythonError&) {
        cpy::clear_error();
        return false;
    }
}

}  // namespace base::streaming
