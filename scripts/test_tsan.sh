#!/usr/bin/env bash
# ThreadSanitizer run of the tests that exercise threads: the chain and its lock, the signature cache, the
# block check pool, the tables that grow and write back on threads of their own, the network, the RPC server
# and the miner. Builds only those test programs (in build-tsan/ unless ZELMOR_TSAN_BUILD says otherwise) and
# runs them; extra arguments go to each program (a --gtest_filter, for example). Kept apart from scripts/test.sh
# until CI's 40-minute budget on two cores is known to hold it: from scratch on two cores, without a compiler
# cache, it takes about 6 minutes (4.5 building, 1.5 running).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="${ZELMOR_TSAN_BUILD:-$root/build-tsan}"
jobs="${ZELMOR_JOBS:-$(nproc)}"
tests=(chain_accept_test chain_reorg_test chain_block_checks_test chain_mempool_test chain_queries_test chain_crash_test
       signature_cache_test script_check_pool_test mempool_test
       net_lifecycle_test net_relay_test net_handshake_test net_protection_test net_unread_test
       rpc_server_test rpc_server_connections_test rpc_methods_test miner_test
       chain_pool_pair_test chain_snapshot_disk_test
       growing_table_test table_memory_test chain_transaction_index_test writeback_test)
# One group target: a build asked for several targets makes them one after another.
group=$(IFS=';'; echo "${tests[*]}")
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMOR_TSAN=ON -DZELMOR_BENCH=OFF \
  "-DZELMOR_TEST_GROUP=$group" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j "$jobs" --target test_group
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
# The programs are run directly: ctest would also look for the test programs this build leaves out.
cd "$build/tests"
failed=()
for t in "${tests[@]}"; do
  echo "== $t"
  ZELMOR_BIN="$build" ZELMOR_SRC="$root" ./"$t" "$@" || failed+=("$t")
done
if ((${#failed[@]})); then
  echo "ThreadSanitizer run failed: ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer run passed: ${#tests[@]} programs"
