#!/usr/bin/env bash
# kill -9 of a node while the miner feeds it blocks, then a restart on the same directory:
# the node starts without repair, serves RPC, and its chain is a prefix of what it had.
source "$(dirname "$0")/lib/common.bash"

P2P=$(free_port); RPC=$(free_port)
ADDR=1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH  # the address of private key 1
start_node n --datadir "$E2E_TMP/n" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" --nolisten
wait_until 120 rpc "$RPC" getblockcount || fail "node did not answer RPC"
"$ZELMOR_BIN/zelmor-miner" --rpcport "$RPC" --threads 2 --address "$ADDR" >"$E2E_TMP/miner.out" 2>&1 </dev/null &
MINER=$!
E2E_PIDS+=("$MINER")

height_at_least() { [ "$(rpc_result "$RPC" getblockcount)" -ge "$1" ]; }
step "mining until height 8"
wait_until 120 height_at_least 8 || fail "height did not reach 8"
declare -A HASH
for h in 1 2 3 4 5 6 7 8; do HASH[$h]=$(rpc_result "$RPC" getblockhash "[$h]"); done
sleep 0.5  # blocks keep arriving while we kill
kill -KILL "$PID_n"
wait "$PID_n" 2>/dev/null || true
stop_process "$MINER" 30

step "restart after kill -9"
start_node n2 --datadir "$E2E_TMP/n" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" --nolisten
wait_until 120 rpc "$RPC" getblockcount || fail "restarted node did not answer RPC"
H=$(rpc_result "$RPC" getblockcount)
echo "   height after restart: $H"
for h in 1 2 3 4 5 6 7 8; do
  [ "$h" -le "$H" ] || break
  [ "$(rpc_result "$RPC" getblockhash "[$h]")" = "${HASH[$h]}" ] || fail "block $h differs after restart"
done
stop_process "$PID_n2" 30; [ "$STOP_RC" = 0 ] || fail "exit code $STOP_RC"
echo "PASS"
