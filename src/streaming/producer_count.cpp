// The per-object count of receive threads, forgotten when its object dies or the process forks.
#include "streaming/producer_count.hpp"

#include "cpython/import.hpp"
#include "cpython/weak.hpp"

#include <unordered_map>

namespace base::streaming::producers {
namespace {

const Name register_at_fork{"register_at_fork"}, after_in_child{"after_in_child"};

// An entry never keeps its object alive: a thread asked for and never begun (a replaced
// `_thread` or receive method) would otherwise hold it for good. The entry goes when the object
// dies, so its address is never mistaken for a later object's.
struct Count {
    Object watch;        // a weak reference whose death notice forgets the entry
    Object held;         // only for an object without weak references: held while counted
    long announced = 0;  // asked for, not yet running
    long running = 0;
};

using Table = std::unordered_map<const void*, Count>;

Table& counts() {
    static auto* table = new Table;
    return *table;
}

// Freeing what an entry holds may run Python code, so it happens once the table is consistent.
void forget(Table::iterator it) {
    Count gone = std::move(it->second);
    counts().erase(it);
}

void forget_dead(const void* key) {
    auto it = counts().find(key);
    if (it != counts().end()) forget(it);
}

Count& entry(const Object& object) {
    Count& count = counts()[object.get()];
    if (!count.watch && !count.held) {
        count.watch = cpy::watch_death(object, forget_dead, object.get());
        if (!count.watch) count.held = object;
    }
    return count;
}

void forget_if_idle(Table::iterator it) {
    if (it->second.announced > 0 || it->second.running > 0) return;
    forget(it);
}

// Threads do not survive a fork: a count copied from the parent would keep a reader of the
// child waiting for threads that are not there.
Object forget_all(Namespace) {
    Table gone;
    gone.swap(counts());
    return Object::none();
}

}  // namespace

void announce(const Object& object) { ++entry(object).announced; }

void withdraw(const Object& object) {
    auto it = counts().find(object.get());
    if (it == counts().end()) return;
    --it->second.announced;
    forget_if_idle(it);
}

bool any(const Object& object) { return counts().count(object.get()) != 0; }

void forget_in_forked_children(const Namespace& m) {
    // The process's own fork hooks, whatever the module's `os` names later.
    cpy::call_with_keywords(cpy::import_module("os").attr(register_at_fork),
                            {{after_in_child, cpy::function<&forget_all>(m, {"forget_producers", "forget_producers", {}})}});
}

Running::Running(const Object& object) : key_(object.get()) {
    Count& count = entry(object);
    if (count.announced > 0) --count.announced;
    ++count.running;
}

Running::~Running() {
    // A thread the finalizing interpreter ends leaves its count as it is: the table is the
    // finalizing thread's to read, and the process is ending.
    if (!cpy::may_touch_interpreter()) return;
    auto it = counts().find(key_);
    if (it == counts().end()) return;
    --it->second.running;
    forget_if_idle(it);
}

}  // namespace base::streaming::producers
