#!/usr/bin/env bash
# A real zelmord and zelmor-miner --threads 2 against it: the node's height rises, and
# SIGINT ends the miner with its final statistics and exit code 0.
source "$(dirname "$0")/lib/common.bash"

P2P=$(free_port); RPC=$(free_port)
step "node starts (RPC $RPC)"
start_node n --datadir "$E2E_TMP/n" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" --nolisten
wait_until 120 rpc "$RPC" getblockcount || fail "node did not answer RPC"
# The address of private key 1: any valid address will do.
ADDR=1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH

step "miner runs with two threads"
"$ZELMOR_BIN/zelmor-miner" --rpcport "$RPC" --threads 2 --address "$ADDR" >"$E2E_TMP/miner.out" 2>&1 </dev/null &
MINER=$!
E2E_PIDS+=("$MINER")
height_above_zero() { [ "$(rpc_result "$RPC" getblockcount)" -ge 1 ]; }
wait_until 90 height_above_zero || fail "height did not rise within 90 s"
echo "   node height: $(rpc_result "$RPC" getblockcount)"

step "SIGINT stops the miner"
stop_process "$MINER" 30; [ "$STOP_RC" = 0 ] || fail "miner exit code $STOP_RC"
grep -q "Final Statistics:" "$E2E_TMP/miner.out" || fail "no final statistics"
stop_process "$PID_n" 30; [ "$STOP_RC" = 0 ] || fail "node exit code $STOP_RC"
echo "PASS"
