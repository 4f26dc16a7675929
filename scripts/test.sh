#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test,
# then every fuzz target for a short time. The last line sums both up; the exit code is not 0 when
# anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${ZELMOR_TEST_BUILD:-$root/build-test}"
jobs="${ZELMOR_JOBS:-$(nproc)}"
# -O1 with line tables only: about half the compile time of -O2 -g, and the sanitizers' reports keep file:line.
# No benchmarks: nothing here runs them, and their timings under the sanitizers would mean nothing.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=ON -DZELMOR_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
logs="$build/test-logs"
mkdir -p "$logs"

ctest_rc=0
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@") 2>&1 | tee "$logs/ctest.log" ||
  ctest_rc=$?
# ctest's own summary: "N% tests passed, F tests failed out of T".
tests_summary="tests: no summary from ctest (exit code $ctest_rc)"
if line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/ctest.log" | tail -n 1); then
  failed=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  tests_summary="tests $((total - failed)) passed, $failed failed"
fi

# Every parser's fuzz target for a short, bounded time (ZELMOR_FUZZ_SECONDS each; 0 skips them).
fuzz_seconds="${ZELMOR_FUZZ_SECONDS:-10}"
fuzz_rc=0
fuzz_summary="fuzz targets skipped"
if ((fuzz_seconds > 0)); then
  # A fixed seed keeps the test command repeatable; the longer runs of scripts/fuzz.sh explore at random.
  ZELMOR_FUZZ_SEED="${ZELMOR_FUZZ_SEED:-1}" ZELMOR_JOBS="$jobs" \
    "$root/scripts/fuzz.sh" --time "$fuzz_seconds" --jobs "$jobs" 2>&1 | tee "$logs/fuzz.log" || fuzz_rc=$?
  fuzz_summary="fuzz targets: no summary (exit code $fuzz_rc)"
  if line=$(grep -E '^Fuzzing: [0-9]+ passed, [0-9]+ failed$' "$logs/fuzz.log" | tail -n 1); then
    fuzz_summary="fuzz targets $(sed -E 's/^Fuzzing: //' <<<"$line")"
  fi
fi

echo "Summary: $tests_summary; $fuzz_summary"
((ctest_rc == 0 && fuzz_rc == 0))
