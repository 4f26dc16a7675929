#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, runs every test,
# then every fuzz target for a short time. A test that skips itself under the sanitizers runs again in a
# small build without them. The last line sums it all up; the exit code is not 0 when anything failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${ZELMOR_TEST_BUILD:-$root/build-test}"
plain="${ZELMOR_PLAIN_BUILD:-$root/build-plain}"
jobs="${ZELMOR_JOBS:-$(nproc)}"
# Most tests spend their time waiting on sockets, timers and child processes, not computing: two more at once
# than there are cores keep two cores busy without crowding a larger machine.
test_jobs="${ZELMOR_TEST_JOBS:-$((jobs + 2))}"
fuzz_seconds="${ZELMOR_FUZZ_SECONDS:-10}"
# -O1 with line tables only: about half the compile time of -O2 -g, and the sanitizers' reports keep file:line.
# No benchmarks: nothing here runs them, and their timings under the sanitizers would mean nothing.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=ON -DZELMOR_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
logs="$build/test-logs"
mkdir -p "$logs"

# What the tests leave of the cores builds the fuzz targets and the libraries of the build without
# sanitizers, at the lowest priority so that no test waits for a compiler.
fuzz_build_pid=""
if ((fuzz_seconds > 0)); then
  nice -n 19 "$root/scripts/fuzz.sh" --build-only --jobs "$jobs" >"$logs/fuzz-build.log" 2>&1 &
  fuzz_build_pid=$!
fi
plain_configure() {
  cmake -S "$root" -B "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_SANITIZE=OFF -DZELMOR_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -DNDEBUG" "$@" >/dev/null
}
(plain_configure && nice -n 19 cmake --build "$plain" -j "$jobs" --target zelmor_test_support) \
  >"$logs/plain-build.log" 2>&1 &
plain_build_pid=$!

# count_results LOG: "passed failed skipped" from ctest's summary, or nothing when it printed none.
# ctest's summary: "N% tests passed, F tests failed out of T"; a skipped test is listed as "(Skipped)".
count_results() {
  local line failed total skipped
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1) || return 0
  failed=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$1" || true)
  echo "$((total - failed - skipped)) $failed $skipped"
}

ctest_rc=0
(cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 900 "$@") 2>&1 | tee "$logs/ctest.log" ||
  ctest_rc=$?
tests_summary="tests: no summary from ctest (exit code $ctest_rc)"
plain_rc=0
if counts=$(count_results "$logs/ctest.log") && [ -n "$counts" ]; then
  read -r passed failed skipped <<<"$counts"
  # Each test skipped here runs in the build without sanitizers, where only its program is built. The
  # programs are run directly: ctest there would also look for the programs that build leaves out.
  mapfile -t skipped_names < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$logs/ctest.log")
  plain_build_rc=0
  wait "$plain_build_pid" || plain_build_rc=$?
  if ((${#skipped_names[@]} > 0)); then
    echo "== without sanitizers: ${skipped_names[*]}"
    programs=()
    for name in "${skipped_names[@]}"; do
      programs+=("$(cd "$build" && ctest --show-only=json-v1 -R "^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$name")\$" |
        python3 -c '
import json, os, sys
for t in json.load(sys.stdin)["tests"]:
    for part in t.get("command", []):
        if os.path.basename(part).endswith("_test"):
            print(os.path.basename(part))
            sys.exit(0)
print("unknown_test")')")
    done
    group=$(printf '%s\n' "${programs[@]}" | sort -u | paste -sd ';')
    if ((plain_build_rc == 0)) && plain_configure "-DZELMOR_TEST_GROUP=$group" >>"$logs/plain-build.log" 2>&1 &&
      cmake --build "$plain" -j "$jobs" --target test_group >>"$logs/plain-build.log" 2>&1; then
      # Each runs again and is counted once, by how it ends here.
      skipped=0
      for i in "${!skipped_names[@]}"; do
        rc=0
        (cd "$plain/tests" && "./${programs[$i]}" "--gtest_filter=${skipped_names[$i]}") >"$logs/plain-$i.log" 2>&1 ||
          rc=$?
        if ((rc != 0)); then
          cat "$logs/plain-$i.log"
          echo "without sanitizers: ${skipped_names[$i]} FAILED"
          failed=$((failed + 1))
          plain_rc=1
        elif grep -q '^\[  SKIPPED \]' "$logs/plain-$i.log"; then
          echo "without sanitizers: ${skipped_names[$i]} skipped here too"
          skipped=$((skipped + 1))
        else
          echo "without sanitizers: ${skipped_names[$i]} passed"
          passed=$((passed + 1))
        fi
      done
    else
      plain_rc=1
      tail -n 40 "$logs/plain-build.log"
      echo "The build without sanitizers failed: ${skipped_names[*]} did not run"
    fi
  fi
  tests_summary="tests $passed passed, $failed failed"
  ((skipped == 0)) || tests_summary+=", $skipped skipped"
else
  wait "$plain_build_pid" || true
fi

# Every parser's fuzz target for a short, bounded time (ZELMOR_FUZZ_SECONDS each; 0 skips them).
fuzz_rc=0
fuzz_summary="fuzz targets skipped"
if ((fuzz_seconds > 0)); then
  if ! wait "$fuzz_build_pid"; then
    tail -n 60 "$logs/fuzz-build.log"
  fi
  # A fixed seed keeps the test command repeatable; the longer runs of scripts/fuzz.sh explore at random.
  ZELMOR_FUZZ_SEED="${ZELMOR_FUZZ_SEED:-1}" ZELMOR_JOBS="$jobs" \
    "$root/scripts/fuzz.sh" --time "$fuzz_seconds" --jobs "$jobs" 2>&1 | tee "$logs/fuzz.log" || fuzz_rc=$?
  fuzz_summary="fuzz targets: no summary (exit code $fuzz_rc)"
  if line=$(grep -E '^Fuzzing: [0-9]+ passed, [0-9]+ failed$' "$logs/fuzz.log" | tail -n 1); then
    fuzz_summary="fuzz targets $(sed -E 's/^Fuzzing: //' <<<"$line")"
  fi
fi

echo "Summary: $tests_summary; $fuzz_summary"
((ctest_rc == 0 && plain_rc == 0 && fuzz_rc == 0))
