#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (ASan and UBSan) and runs each of them for a bounded
# time, several at once, starting from the seed corpora and regression inputs in fuzz/corpus/.
#
#   scripts/fuzz.sh                     every target for 15 s (the test command runs it with 10 s)
#   scripts/fuzz.sh --time 600 --jobs 4 the longer run: ten minutes each, four at a time
#   scripts/fuzz.sh --time 60 json rpc_request     only the named targets
#   scripts/fuzz.sh --make-corpus       rewrites fuzz/corpus/ with the project's own writers
#   scripts/fuzz.sh --build-only        builds the targets and runs none (the test command builds them
#                                       while its tests run)
#
# Options: --time SECONDS per target, --jobs N targets at once, --build DIR (default build-fuzz; also
# ZELMOR_FUZZ_BUILD). Inputs that reach new code are kept in DIR/fuzz-corpus/<target>/ (the tree's
# corpus is only read), so a later run goes on from them. A crash, a failed check, a time-out or an
# allocation beyond the limit fails the run; the input is saved in DIR/fuzz-artifacts/ and the
# target's log is printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZELMOR_FUZZ_BUILD:-$root/build-fuzz}"
seconds=15
jobs="${ZELMOR_JOBS:-$(nproc)}"
make_corpus=0
build_only=0
targets=()
while (($#)); do
    case "$1" in
        --time) seconds="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --make-corpus) make_corpus=1; shift ;;
        --build-only) build_only=1; shift ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done

# -O1 with line tables, like the test build: reports keep file and line.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DZELMOR_FUZZ=ON -DZELMOR_TESTS=OFF -DZELMOR_BENCH=OFF >/dev/null
# Only what runs is built: the named targets, or all of them; the corpus writer only to write the corpora.
if ((make_corpus)); then
    build_targets=(fuzz_make_corpus)
elif ((${#targets[@]})); then
    build_targets=("${targets[@]/#/fuzz_}")
else
    build_targets=(zelmor_fuzz)
fi
for t in "${build_targets[@]}"; do cmake --build "$build" -j "$jobs" --target "$t"; done
if ((build_only)); then exit 0; fi

if ((make_corpus)); then
    rm -rf "$root/fuzz/corpus"
    "$build/fuzz/fuzz_make_corpus" "$root/fuzz/corpus"
    echo "Seed corpora written to fuzz/corpus/"
    exit 0
fi

if ((${#targets[@]} == 0)); then
    for f in "$build"/fuzz/fuzz_*; do
        name=$(basename "$f")
        [[ "$name" == fuzz_make_corpus ]] || targets+=("${name#fuzz_}")
    done
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export build root seconds ZELMOR_FUZZ_SEED

run_one() {
    local target="$1"
    local work="$build/fuzz-corpus/$target"
    mkdir -p "$work"
    local seeds=()
    [[ -d "$root/fuzz/corpus/$target" ]] && seeds+=("$root/fuzz/corpus/$target")
    # -timeout: no single input may take longer; -rss_limit_mb: nor grow the process past it.
    if "$build/fuzz/fuzz_$target" "$work" "${seeds[@]}" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 ${ZELMOR_FUZZ_SEED:+-seed=$ZELMOR_FUZZ_SEED} \
        -artifact_prefix="$build/fuzz-artifacts/$target-" >"$build/fuzz-logs/$target.log" 2>&1; then
        local runs
        runs=$(grep -m1 'stat::number_of_executed_units' "$build/fuzz-logs/$target.log" | awk '{print $2}')
        echo "fuzz $target: ok, ${runs:-?} inputs in ${seconds} s"
    else
        echo "fuzz $target: FAILED"
        tail -n 60 "$build/fuzz-logs/$target.log"
        return 1
    fi
}
export -f run_one

results="$build/fuzz-logs/results"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} | tee "$results" || true
passed=$(grep -c ': ok,' "$results" || true)
failed=$((${#targets[@]} - passed))
echo "Fuzz targets ran ${seconds} s each."
echo "Fuzzing: $passed passed, $failed failed"
((failed == 0))
