#!/usr/bin/env bash
# kill -9 of a node while the miner feeds it blocks, then a restart on the same directory, twice:
# the node starts without repair, serves RPC, and still holds every block it acknowledged before
# the kill, unchanged. Acknowledged: each height a getblockcount answer showed, and each block
# whose submitblock the miner saw accepted.
source "$(dirname "$0")/lib/common.bash"

P2P=$(free_port); RPC=$(free_port)
ADDR=1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH  # the address of private key 1
NOTED=0          # the highest height whose hash the node answered before a kill ...
NOTED_HASH=""    # ... and that hash: it commits to every block below it
ACKED=0          # highest height the node acknowledged before the last kill

# Asks the node for its height (into HEIGHT) and notes the hash at that height. Runs in this shell,
# never in $(...), so that what it notes stays.
note_height() {
  local hash
  HEIGHT=$(rpc_result "$RPC" getblockcount) || return 1
  hash=$(rpc_result "$RPC" getblockhash "[$HEIGHT]") || return 1
  if [ "$HEIGHT" -gt "$NOTED" ]; then
    NOTED=$HEIGHT
    NOTED_HASH=$hash
  fi
}

# mine_then_kill NODE_PID MINIMUM ROUND: a miner feeds the node until it has acknowledged MINIMUM
# blocks; a moment later, while blocks keep arriving, the node is killed, then the miner stopped.
mine_then_kill() {
  local node_pid=$1 minimum=$2 round=$3 base accepted
  base=$(rpc_result "$RPC" getblockcount)
  "$ZELMOR_BIN/zelmor-miner" --rpcport "$RPC" --threads 2 --address "$ADDR" \
    >"$E2E_TMP/miner$round.out" 2>&1 </dev/null &
  local miner=$!
  E2E_PIDS+=("$miner")
  local deadline=$((SECONDS + 180))
  while :; do
    note_height || fail "node stopped answering before the kill"
    [ "$HEIGHT" -ge "$minimum" ] && break
    ((SECONDS < deadline)) || fail "height did not reach $minimum"
    sleep 0.2
  done
  sleep "0.$((RANDOM % 10))"
  kill -KILL "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  stop_process "$miner" 30
  # Only this miner feeds the node, so every block it saw accepted extended the chain by one.
  accepted=$(grep -c "Block accepted by node!" "$E2E_TMP/miner$round.out" || true)
  ACKED=$((base + accepted > NOTED ? base + accepted : NOTED))
  echo "   acknowledged before the kill: $ACKED (getblockcount showed $HEIGHT, the miner saw $accepted accepted)"
}

# Restarts the node on the same directory and checks that every acknowledged block is there.
restart_and_check() {
  local name=$1 h
  start_node "$name" --datadir "$E2E_TMP/n" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" --nolisten
  wait_until 120 rpc "$RPC" getblockcount || fail "restarted node did not answer RPC"
  h=$(rpc_result "$RPC" getblockcount)
  echo "   height after restart: $h"
  [ "$h" -ge "$ACKED" ] || fail "blocks $((h + 1))..$ACKED were acknowledged before the kill and are gone"
  [ "$(rpc_result "$RPC" getblockhash "[$NOTED]")" = "$NOTED_HASH" ] || fail "block $NOTED differs after restart"
}

start_node n1 --datadir "$E2E_TMP/n" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" --nolisten
wait_until 120 rpc "$RPC" getblockcount || fail "node did not answer RPC"

step "mining until height 8, then kill -9"
mine_then_kill "$PID_n1" 8 1
step "restart after kill -9"
restart_and_check n2

step "mining 3 blocks more, then kill -9 again"
mine_then_kill "$PID_n2" $((ACKED + 3)) 2
step "restart after the second kill -9"
restart_and_check n3
stop_process "$PID_n3" 30; [ "$STOP_RC" = 0 ] || fail "exit code $STOP_RC"
echo "PASS"
