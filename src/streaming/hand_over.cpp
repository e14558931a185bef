// The per-row hand-over through queue_: the stock queue.Queue's put and get(False), taken as one
// step under the interpreter's lock where that is observably the same, the queue's own methods
// everywhere else.
#include "streaming/hand_over.hpp"

#include "cpython/import.hpp"
#include "cpython/instance.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace base::streaming {
namespace {

// The steps below were checked against queue.py and threading.py of these interpreters only,
// and they rely on the interpreter's lock: without a Python-level call in them no other thread
// runs until they are done, so Python code sees each put or take whole or not at all.
#if !defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030E0000
constexpr bool native_steps_checked = true;
#else
constexpr bool native_steps_checked = false;
#endif
// Queue.shutdown() and the is_shutdown flag it sets came with 3.13.
constexpr bool has_shutdown = PY_VERSION_HEX >= 0x030D0000;

namespace names {
const Name Queue{"Queue"}, Empty{"Empty"}, Condition{"Condition"}, deque{"deque"}, allocate_lock{"allocate_lock"};
const Name file{"__file__"}, code{"__code__"}, co_filename{"co_filename"}, qualname{"__qualname__"}, dot{"."};
// Queue's methods that the stock put and get call, and the attributes its __init__ sets.
const Name put{"put"}, get{"get"}, put_{"_put"}, get_{"_get"}, qsize_{"_qsize"};
const Name maxsize{"maxsize"}, queue{"queue"}, mutex{"mutex"}, not_empty{"not_empty"}, not_full{"not_full"},
    all_tasks_done{"all_tasks_done"}, unfinished_tasks{"unfinished_tasks"}, is_shutdown{"is_shutdown"};
// Condition's methods that `with` and notify() call, and the attributes its __init__ sets.
const Name notify{"notify"}, is_owned{"_is_owned"}, enter{"__enter__"}, exit{"__exit__"};
const Name lock{"_lock"}, waiters{"_waiters"};
// Methods of the built-in deque and lock types: these types cannot be changed.
const Name append{"append"}, popleft{"popleft"}, remove{"remove"}, release{"release"}, locked{"locked"};
const Name RuntimeError{"RuntimeError"}, ValueError{"ValueError"};
}  // namespace names

const std::initializer_list<const Name*> queue_methods = {&names::put, &names::get, &names::put_, &names::get_,
                                                          &names::qsize_};
const std::initializer_list<const Name*> queue_attributes = {
    &names::maxsize,          &names::queue,           &names::mutex, &names::not_empty, &names::not_full,
    &names::all_tasks_done,   &names::unfinished_tasks,
#if PY_VERSION_HEX >= 0x030D0000
    &names::is_shutdown,
#endif
};
const std::initializer_list<const Name*> condition_methods = {&names::notify, &names::is_owned, &names::enter,
                                                              &names::exit};
const std::initializer_list<const Name*> condition_attributes = {&names::lock, &names::waiters};

using Methods = std::vector<std::pair<const Name*, Object>>;

// The interpreter's own classes and methods, taken once by the module body.
struct Stock {
    Object Empty, Queue, Condition, lock_type, deque_type, no, yes;
    Object append, popleft, remove, release, locked;
    Object RuntimeError, ValueError, one, zero;
    Methods queue_methods, condition_methods;  // as the module body found them in place
    unsigned int queue_version = 0, condition_version = 0;  // the classes' versions when last seen so
    bool usable = false;  // the methods came from the interpreter's own files
};
Stock* stock = nullptr;

// Takes `cls`'s methods if each is the function that `module`'s file defines under that name.
bool take_methods(Methods& taken, const Object& cls, const Object& module,
                  std::initializer_list<const Name*> names) {
    const Object file = cpy::attr_or_null(module, names::file);
    if (!file) return false;
    for (const Name* name : names) {
        Object function = cpy::attr_or_null(cls, *name);
        if (!function || !cpy::is_function(function)) return false;
        if (function.attr(names::qualname).differs(cpy::concat(cls.attr(names::qualname), names::dot, *name)) ||
            function.attr(names::code).attr(names::co_filename).differs(file))
            return false;
        taken.emplace_back(name, function);
    }
    return true;
}

// Whether `cls` still has the methods taken from it and no class attribute named like an
// instance attribute (which, as a descriptor, would take over that attribute's reads).
bool methods_in_place(const Object& cls, const Methods& methods, std::initializer_list<const Name*> attributes) {
    if (!cpy::is_plain_class(cls)) return false;
    for (const auto& [name, function] : methods)
        if (!cpy::is_same(cpy::attr_or_null(cls, *name), function)) return false;
    for (const Name* name : attributes)
        if (cpy::attr_or_null(cls, *name)) return false;
    return true;
}

// Queue and Condition as the interpreter made them. The full look runs only when either
// class's version moved, that is after an assignment to the class.
bool classes_unchanged() {
    const unsigned int queue_version = cpy::class_version(stock->Queue);
    const unsigned int condition_version = cpy::class_version(stock->Condition);
    if (queue_version != 0 && queue_version == stock->queue_version && condition_version != 0 &&
        condition_version == stock->condition_version)
        return true;
    if (!methods_in_place(stock->Queue, stock->queue_methods, queue_attributes) ||
        !methods_in_place(stock->Condition, stock->condition_methods, condition_attributes))
        return false;
    // Read after the look, whose lookups on the classes give them a version if they had none.
    stock->queue_version = cpy::class_version(stock->Queue);
    stock->condition_version = cpy::class_version(stock->Condition);
    return true;
}

// The condition's dictionary when `with condition:` takes `mutex` and condition.notify() is the
// stock one; else null.
Object stock_condition_attrs(const Object& condition, const Object& mutex) {
    if (!cpy::is_exactly(condition, stock->Condition)) return Object();
    Object attrs = cpy::instance_dict(condition);
    // Condition.__enter__ is self._lock.__enter__(), and the default _is_owned() asks self._lock.
    if (!cpy::is_same(cpy::lookup(attrs, names::lock), mutex)) return Object();
    if (cpy::lookup(attrs, names::notify) || cpy::lookup(attrs, names::is_owned)) return Object();
    const Object waiters = cpy::lookup(attrs, names::waiters);
    if (!waiters || !cpy::is_exactly(waiters, stock->deque_type)) return Object();
    return attrs;
}

// What a full look found in one queue, good while the queue's dictionary and those of its two
// conditions are unchanged, as their marks show: a step then looks up nothing but the task count.
// Where the marks cannot be trusted every step makes the full look.
struct Seen {
    cpy::DictMark attrs, not_empty_attrs, not_full_attrs;
    cpy::Borrowed items, mutex, not_empty, not_full, not_empty_waiters, not_full_waiters;
};
// Room for the queues of a few subscription objects at once.
std::array<Seen, 8> seen;

// The full look: every read that the stock put and get make finds what a stock unbounded
// Queue's __init__ left, or something that acts the same.
bool look(const Object& attrs, Seen& found) {
    found = Seen{};
    const Object maxsize = cpy::lookup(attrs, names::maxsize);
    const Object mutex = cpy::lookup(attrs, names::mutex);
    const Object items = cpy::lookup(attrs, names::queue);
    if (!maxsize || !mutex || !items) return false;
    if (!cpy::is_exact_int(maxsize) || maxsize.greater_than(stock->zero)) return false;
    if (!cpy::is_exactly(items, stock->deque_type) || !cpy::is_exactly(mutex, stock->lock_type)) return false;
    if (has_shutdown && !cpy::is_same(cpy::lookup(attrs, names::is_shutdown), stock->no)) return false;
    // Only the attributes that __init__ sets: then none shadows a method the stock code calls.
    if (attrs.size() != static_cast<Py_ssize_t>(queue_attributes.size()) || !cpy::lookup(attrs, names::all_tasks_done))
        for (const Name* method : queue_methods)
            if (cpy::lookup(attrs, *method)) return false;
    const Object not_empty = cpy::lookup(attrs, names::not_empty);
    const Object not_full = cpy::lookup(attrs, names::not_full);
    if (!not_empty || !not_full) return false;
    const Object not_empty_attrs = stock_condition_attrs(not_empty, mutex);
    const Object not_full_attrs = stock_condition_attrs(not_full, mutex);
    if (!not_empty_attrs || !not_full_attrs) return false;
    found.items = cpy::Borrowed(items);
    found.mutex = cpy::Borrowed(mutex);
    found.not_empty = cpy::Borrowed(not_empty);
    found.not_full = cpy::Borrowed(not_full);
    found.not_empty_waiters = cpy::Borrowed(cpy::lookup(not_empty_attrs, names::waiters));
    found.not_full_waiters = cpy::Borrowed(cpy::lookup(not_full_attrs, names::waiters));
    found.not_empty_attrs = cpy::DictMark(not_empty_attrs);
    found.not_full_attrs = cpy::DictMark(not_full_attrs);
    found.attrs = cpy::DictMark(attrs);
    return true;
}

bool unchanged(const Object& attrs, const Seen& found) {
    return found.attrs == cpy::DictMark(attrs) &&
           found.not_empty_attrs == cpy::DictMark(cpy::instance_dict(found.not_empty.object())) &&
           found.not_full_attrs == cpy::DictMark(cpy::instance_dict(found.not_full.object()));
}

// Each waiter is a lock that a wait() allocated: its release() and the deque's remove() then
// run no Python code.
bool all_locks(const Object& waiters) {
    const Py_ssize_t count = waiters.size();
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!cpy::is_exactly(waiters[i], stock->lock_type)) return false;
    return true;
}

// What the stock put or get reads of one queue, when each read and each call they make would
// find what a stock unbounded Queue holds and no other thread holds its mutex.
struct Parts {
    Object attrs;    // the queue's __dict__
    Object items;    // self.queue
    Object waiters;  // of the condition that the step notifies
    Seen* found;
};

std::optional<Parts> stock_parts(const Object& q, bool put) {
    if (!stock->usable || !cpy::is_exactly(q, stock->Queue) || !classes_unchanged()) return std::nullopt;
    Object attrs = cpy::instance_dict(q);
    Seen& found = seen[cpy::DictMark(attrs).slot(seen.size())];
    if (!(cpy::DictMark::reliable && unchanged(attrs, found)) && !look(attrs, found)) return std::nullopt;
    Object waiters = (put ? found.not_empty_waiters : found.not_full_waiters).object();
    if (!all_locks(waiters)) return std::nullopt;
    // `with self.not_full:` / `with self.not_empty:` would wait for a mutex that another thread
    // holds: that wait is the stock method's to do. A free mutex taken and released within a step
    // that no thread can interrupt is never seen taken, so it is not touched.
    if (stock->locked(found.mutex.object()).truthy()) return std::nullopt;
    return Parts{std::move(attrs), found.items.object(), std::move(waiters), &found};
}

// Condition.notify(n=1), its loop step by step: a waiter whose lock is already released (an
// earlier notify released it but was interrupted before removing it) is removed without
// counting, and a waiter already removed by its own timed-out wait() is not an error.
void notify_one(const Object& waiters) {
    long n = 1;
    while (waiters.size() > 0 && n > 0) {
        const Object waiter = waiters[0];
        try {
            stock->release(waiter);
            n -= 1;
        } catch (const cpy::PythonError&) {
            if (!cpy::error_matches(stock->RuntimeError)) throw;
            cpy::clear_error();
        }
        try {
            stock->remove(waiters, waiter);
        } catch (const cpy::PythonError&) {
            if (!cpy::error_matches(stock->ValueError)) throw;
            cpy::clear_error();
        }
    }
}

// Queue.put(item) on an unbounded stock queue: with self.not_full; the shut-down test (3.13);
// no bound to wait for; self._put(item), which is self.queue.append(item);
// self.unfinished_tasks += 1; self.not_empty.notify(). False when the stock put must do it.
bool put_in_step(const Object& q, const Object& item) {
    std::optional<Parts> parts = stock_parts(q, true);
    if (!parts) return false;
    const Object tasks = cpy::lookup(parts->attrs, names::unfinished_tasks);
    if (!tasks || !cpy::is_exact_int(tasks)) return false;
    stock->append(parts->items, item);
    cpy::store(parts->attrs, names::unfinished_tasks, cpy::add(tasks, stock->one));
    parts->found->attrs = cpy::DictMark(parts->attrs);  // the one change is this step's own
    notify_one(parts->waiters);
    return true;
}

// Queue.get(False) on an unbounded stock queue: with self.not_empty; the shut-down test
// (3.13); Empty when self._qsize() is 0; self._get(), which is self.queue.popleft();
// self.not_full.notify(). Empty is a null item; nullopt when the stock get must do it.
std::optional<Object> take_in_step(const Object& q) {
    std::optional<Parts> parts = stock_parts(q, false);
    if (!parts) return std::nullopt;
    if (parts->items.size() == 0) return Object();
    Object item = stock->popleft(parts->items);
    notify_one(parts->waiters);
    return item;
}

void put_row(const Object& q, const Object& row) {
    if (!put_in_step(q, row)) q.call_method(names::put, row);
}

}  // namespace

void prepare_hand_over() {
    if (stock != nullptr) return;
    auto* made = new Stock;
    const Object queue_module = cpy::import_module("queue");
    const Object threading = cpy::import_module("threading");
    const Object builtins = cpy::import_module("builtins");
    made->Empty = queue_module.attr(names::Empty);
    made->Queue = queue_module.attr(names::Queue);
    made->Condition = threading.attr(names::Condition);
    made->lock_type = cpy::type_of(cpy::import_module("_thread").attr(names::allocate_lock)());
    made->deque_type = cpy::import_module("collections").attr(names::deque);
    made->no = Object::boolean(false);
    made->yes = Object::boolean(true);
    made->append = made->deque_type.attr(names::append);
    made->popleft = made->deque_type.attr(names::popleft);
    made->remove = made->deque_type.attr(names::remove);
    made->release = made->lock_type.attr(names::release);
    made->locked = made->lock_type.attr(names::locked);
    made->RuntimeError = builtins.attr(names::RuntimeError);
    made->ValueError = builtins.attr(names::ValueError);
    made->one = Object::integer(1);
    made->zero = Object::integer(0);
    made->usable = native_steps_checked &&
                   take_methods(made->queue_methods, made->Queue, queue_module, queue_methods) &&
                   take_methods(made->condition_methods, made->Condition, threading, condition_methods);
    stock = made;
}

void put_rows(const Object& object, const Object& rows) {
    cpy::Iterator each(rows);
    while (Object row = each.next()) put_row(object.attr(attr::queue_), row);
}

namespace {

// q.get(args...), with queue.Empty as a null item.
template <class... Args>
Object stock_get(const Object& q, const Args&... args) {
    try {
        return q.call_method(names::get, args...);
    } catch (const cpy::PythonError&) {
        if (!cpy::error_matches(stock->Empty)) throw;
        cpy::clear_error();
        return Object();
    }
}

}  // namespace

Object take_queued(const Object& object) {
    const Object q = object.attr(attr::queue_);
    if (std::optional<Object> taken = take_in_step(q)) return std::move(*taken);
    return stock_get(q, stock->no);
}

Object wait_queued(const Object& object, const Object& timeout) {
    return stock_get(object.attr(attr::queue_), stock->yes, timeout);
}

}  // namespace base::streaming
