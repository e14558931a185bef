// The per-object count of receive threads, and the object each count holds.
#include "streaming/producer_count.hpp"

#include <unordered_map>

namespace base::streaming::producers {
namespace {

struct Count {
    Object held;         // keeps the key's address from being reused while it is counted
    long announced = 0;  // asked for, not yet running
    long running = 0;
};

std::unordered_map<const void*, Count>& counts() {
    static auto* table = new std::unordered_map<const void*, Count>;
    return *table;
}

Count& entry(const Object& object) {
    Count& count = counts()[object.get()];
    if (!count.held) count.held = object;
    return count;
}

void forget_if_idle(std::unordered_map<const void*, Count>::iterator it) {
    if (it->second.announced > 0 || it->second.running > 0) return;
    // Released only once the table is consistent again: freeing the object may run Python code.
    Object released = std::move(it->second.held);
    counts().erase(it);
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

Running::Running(const Object& object) : key_(object.get()) {
    Count& count = entry(object);
    if (count.announced > 0) --count.announced;
    ++count.running;
}

Running::~Running() {
    auto it = counts().find(key_);
    if (it == counts().end()) return;
    --it->second.running;
    forget_if_idle(it);
}

}  // namespace base::streaming::producers
