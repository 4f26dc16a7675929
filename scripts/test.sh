#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${ZELMOR_TEST_BUILD:-$root/build-test}"
jobs="${ZELMOR_JOBS:-$(nproc)}"
# -O1 with line tables only: about half the compile time of -O2 -g, and the sanitizers' reports keep file:line.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 900 "$@"
# Every parser's fuzz target for a short, bounded time (ZELMOR_FUZZ_SECONDS each; 0 skips them).
fuzz_seconds="${ZELMOR_FUZZ_SECONDS:-10}"
if ((fuzz_seconds > 0)); then
  # A fixed seed keeps the test command repeatable; the longer runs of scripts/fuzz.sh explore at random.
  ZELMOR_FUZZ_SEED="${ZELMOR_FUZZ_SEED:-1}" ZELMOR_JOBS="$jobs" "$root/scripts/fuzz.sh" --time "$fuzz_seconds" --jobs "$jobs"
fi
