#!/usr/bin/env bash
# The road of a payment on three real nodes and one miner: the driver (tests/e2e/road_driver.cpp)
# pays through getutxos, the wallet library and sendrawtransaction, and checks every node's pool,
# blocks, balances, outputs and histories; then every process stops with SIGINT and the restarted
# nodes must report the same tips, balances and histories, and follow the restarted miner.
source "$(dirname "$0")/lib/common.bash"

DRIVER="$ZELMOR_BIN/tests/road_driver"
[ -x "$DRIVER" ] || fail "no driver at $DRIVER"
WALLETS="$E2E_TMP/wallets"
mkdir -p "$WALLETS"

# Node i: P2P on 127.0.0.(i+1), RPC on 127.0.0.1 (sendrawtransaction is served to the local host only).
declare -a P2P_HOST P2P_PORT RPC_PORT
for i in 1 2 3; do
  P2P_HOST[$i]="127.0.0.$((i + 1))"
  P2P_PORT[$i]=$(free_port "${P2P_HOST[$i]}")
  RPC_PORT[$i]=$(free_port 127.0.0.1)
done
PORTS="${RPC_PORT[1]},${RPC_PORT[2]},${RPC_PORT[3]}"

# Sets NODE_ARGS to node i's options: each node names the ones started before it.
node_args() {
  local i=$1 j
  NODE_ARGS=(--datadir "$E2E_TMP/node$i" --bind "${P2P_HOST[$i]}" --port "${P2P_PORT[$i]}"
    --rpcbind 127.0.0.1 --rpcport "${RPC_PORT[$i]}")
  for ((j = 1; j < i; j++)); do NODE_ARGS+=(--addnode "${P2P_HOST[$j]}:${P2P_PORT[$j]}"); done
}

peer_count() {
  rpc_result "$1" getpeerinfo | python3 -c 'import json,sys; print(len(json.load(sys.stdin) or []))'
}
has_peers() { [ "$(peer_count "$1")" -ge "$2" ]; }

# One node after the other, each once it reached the ones before it: nodes that dial each other
# at the same moment can drop both connections (see the note of this test), which a test of the
# payment road must not depend on.
start_nodes() {
  local run=$1 i
  for i in 1 2 3; do
    node_args "$i"
    start_node "node${i}_$run" "${NODE_ARGS[@]}"
    wait_until 120 rpc "${RPC_PORT[$i]}" getblockcount || fail "node $i did not answer RPC"
    wait_until 60 has_peers "${RPC_PORT[$i]}" $((i - 1)) || fail "node $i did not reach the nodes before it"
  done
  for i in 1 2 3; do
    wait_until 60 has_peers "${RPC_PORT[$i]}" 2 || fail "node $i is not connected to both others"
    echo "   node$i: p2p ${P2P_HOST[$i]}:${P2P_PORT[$i]}, rpc 127.0.0.1:${RPC_PORT[$i]}," \
      "height $(rpc_result "${RPC_PORT[$i]}" getblockcount), $(peer_count "${RPC_PORT[$i]}") peers"
  done
}

start_miner() {
  "$ZELMOR_BIN/zelmor-miner" --rpcport "${RPC_PORT[1]}" --threads 2 --address "$MINER_ADDRESS" \
    >"$E2E_TMP/miner_$1.out" 2>&1 </dev/null &
  MINER_PID=$!
  E2E_PIDS+=("$MINER_PID")
}

stop_all() {
  local i pid pid_var
  stop_process "$MINER_PID" 30
  [ "$STOP_RC" = 0 ] || fail "miner exit code $STOP_RC after SIGINT"
  grep -q "Final Statistics:" "$E2E_TMP/miner_$1.out" || fail "miner printed no final statistics"
  echo "   miner stopped (exit 0)"
  # The chain must be quiet before the state is taken: no block is on its way any more.
  if [ "$1" = first ]; then
    "$DRIVER" state "$WALLETS" "$PORTS" write "$E2E_TMP/state.json" || fail "state before the restart"
  fi
  for i in 3 2 1; do
    pid_var="PID_node${i}_$1"
    pid=${!pid_var}
    stop_process "$pid" 60
    [ "$STOP_RC" = 0 ] || fail "node $i exit code $STOP_RC after SIGINT"
    echo "   node$i stopped (exit 0)"
  done
}

step "three nodes start, each on its own loopback address and data directory"
start_nodes first

step "wallets of the miner, the payer and the payee"
"$DRIVER" wallets "$WALLETS" || fail "wallets"
MINER_ADDRESS=$(awk '$1 == "miner" { print $2 }' "$WALLETS/addresses")

step "the miner mines on node1 to $MINER_ADDRESS"
start_miner first

"$DRIVER" pay "$WALLETS" "$PORTS" "$MINER_PID" || fail "payment road"

step "5. every process stops with SIGINT"
stop_all first

step "5. the nodes restart on the same directories"
start_nodes second
"$DRIVER" state "$WALLETS" "$PORTS" compare "$E2E_TMP/state.json" || fail "state after the restart"

step "5. the miner restarts; the nodes follow it on top of the kept chain"
start_miner second
"$DRIVER" extends "$PORTS" "$E2E_TMP/state.json" || fail "the restarted network does not grow"
stop_all second

echo "PASS"
