#!/usr/bin/env bash
# Runs the test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the module.
# Usage: tools/sanitize.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBASE_SANITIZE=ON \
      -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$build" -j"$(nproc)"
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
stdcxx=$(g++ -print-file-name=libstdc++.so)
# The interpreter is not sanitized: its allocator goes through malloc so ASan sees every block,
# and leak reports would be the interpreter's own, so they are off.
BASE_SANITIZED=1 LD_PRELOAD="$asan:$ubsan:$stdcxx" PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$build" python3 -m pytest -q -p no:cacheprovider "${@:-tests}"
