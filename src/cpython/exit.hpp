// Threads the interpreter ends at process exit: the forced unwinding that must pass, and the
// check that keeps everything on that path away from the interpreter's objects.
#pragma once
#include "cpython/python.hpp"

#include <cxxabi.h>

namespace cpy {

// Once the interpreter finalizes, a thread that asks for its lock again is ended by pthread_exit,
// which unwinds the thread's stack with this exception. It must reach the thread's start: a
// handler that keeps it makes the C library abort the process.
using ForcedUnwind = abi::__forced_unwind;

// Whether this thread may release objects and touch state that the interpreter's lock guards.
// Before finalization every caller of this library holds the lock. From then on only the
// finalizing thread may, while its thread state lives: not a thread the interpreter ends (it
// holds no lock), and nobody once the interpreter is gone (the library's own statics are
// destroyed after that). What they would have released is left to the process's end, on purpose.
inline bool may_touch_interpreter() noexcept {
    if (Py_IsInitialized()) return true;
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current != nullptr && PyGILState_Check() != 0;
}

}  // namespace cpy
