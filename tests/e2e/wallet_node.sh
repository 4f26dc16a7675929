#!/usr/bin/env bash
# Two zelmor-wallet programs against a real zelmord on 127.0.0.1, with blocks from
# zelmor-miner: a payment from one wallet to the other, and a hash-time-locked output locked
# by one wallet and claimed by the other with the secret.
set -euo pipefail

: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
lib=$(cd "$(dirname "$0")/lib" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-wallet-node.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.log; do
    [ -f "$f" ] || continue
    echo "---- $f (last 40 lines)" >&2
    tail -n 40 "$f" | sed 's/\x1b\[[0-9;]*m//g' >&2
  done
  exit 1
}

free_port() {
  python3 "$lib/e2e.py" free_port 127.0.0.1
}

rpc_port=$(free_port)
p2p_port=$(free_port)

rpc() {  # rpc METHOD PARAMS-JSON
  curl -s --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":\"e2e\",\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$rpc_port/"
}
height() { rpc getblockcount '[]' | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["result"]))'; }
reached() { [ "$(height)" -ge "$1" ]; }

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# mine_to ADDRESS HEIGHT: runs the miner until the chain reaches HEIGHT.
mine_to() {
  "$ZELMOR_BIN/zelmor-miner" --address "$1" --rpcport "$rpc_port" --threads 2 >>miner.log 2>&1 &
  local miner=$!
  pids+=("$miner")
  wait_for 240 reached "$2" || fail "the chain did not reach height $2"
  kill "$miner"
  wait "$miner" 2>/dev/null || true
}

# seen FILE PATTERN: the program's screen, without colours, holds a line matching PATTERN.
# (No "grep -q" at the end of a pipe: with pipefail its early exit fails the writer.)
seen() { sed 's/\x1b\[[0-9;]*m//g' "$1" >"$1.txt" && grep -e "$2" "$1.txt" >/dev/null; }
# shown_address FILE: the first "  Address: " the program printed.
shown_address() { sed 's/\x1b\[[0-9;]*m//g' "$1" >"$1.txt" && sed -n 's/^  Address: \(.*\)$/\1/p' "$1.txt" | awk 'NR == 1'; }

# wallet NAME KEYS...: runs a wallet connected to the node with the typed keys.
wallet() {
  local name=$1
  shift
  printf "$@" | "$ZELMOR_BIN/zelmor-wallet" --wallet "$name.dat" --rpcport "$rpc_port" >"$name.out" 2>>"$name.log" ||
    fail "wallet $name exit code $?"
}

echo "== node on 127.0.0.1"
"$ZELMOR_BIN/zelmord" --datadir "$work/node" --bind 127.0.0.1 --port "$p2p_port" --nolisten \
  --rpcport "$rpc_port" >node.log 2>&1 &
pids+=($!)
wait_for 120 height || fail "the node does not answer"

echo "== two wallets"
printf '1\nalice1pass\nalice1pass\n\n0\n' |
  "$ZELMOR_BIN/zelmor-wallet" --wallet alice.dat --rpcport "$rpc_port" >alice.out 2>&1 ||
  fail "create alice"
alice=$(shown_address alice.out)
printf '1\nbob1pass\nbob1pass\n\n0\n' |
  "$ZELMOR_BIN/zelmor-wallet" --wallet bob.dat --rpcport "$rpc_port" >bob.out 2>&1 ||
  fail "create bob"
bob=$(shown_address bob.out)
[ -n "$alice" ] && [ -n "$bob" ] || fail "addresses"

echo "== blocks for alice"
start=$(height)
mine_to "$alice" $((start + 3))

echo "== alice pays bob 1 ZMR"
wallet alice 'alice1pass\n1\n\n3\n%s\n1\nn\ns\n\n0\n' "$bob"
seen alice.out 'Auto-sync: [0-9]* loaded transactions' || fail "alice auto-sync"
seen alice.out '^  Available: [1-9][0-9]*\.[0-9]\{8\} ZMR' || fail "alice balance"
seen alice.out 'SUCCESSFUL TRANSACTION' || fail "payment not accepted"

echo "== mined; bob sees it"
mine_to "$alice" $(($(height) + 1))
wallet bob 'bob1pass\n1\n\n5\n\n0\n'
seen bob.out '^  Available: 1.00000000 ZMR' || fail "bob balance"
seen bob.out 'RECIBED' || fail "bob history"

echo "== alice locks 0.5 ZMR for bob behind a secret"
wallet alice 'alice1pass\n15\n1\n0.5\n%s\n2\nswap\ns\n0\n\n\n0\n' "$bob"
seen alice.out 'HTLC CREATED SUCCESSFULLY' || fail "HTLC not created"
record=$(awk '!/^#/ { print; exit }' zelmor_htlc_records.txt)
IFS=$'\t' read -r txid vout amount hash preimage expiry script role note <<<"$record"
[ "$role" = sender ] && [ ${#preimage} = 64 ] || fail "HTLC record: $record"
mine_to "$alice" $(($(height) + 1))

echo "== bob notes it down and claims it with the secret"
mv zelmor_htlc_records.txt alice_htlc_records.txt
wallet bob 'bob1pass\n15\n5\n%s\n%s\n0.5\n%s\n%s\n%s\nfrom alice\n2\n1\n%s\n\ns\n0\n\n\n0\n' \
  "$txid" "$vout" "$hash" "$expiry" "$script" "$preimage"
seen bob.out 'Record saved' || fail "incoming record"
seen bob.out 'HTLC CLAIMED SUCCESSFULLY' || fail "claim not accepted"
mine_to "$alice" $(($(height) + 1))
wallet bob 'bob1pass\n1\n\n0\n'
seen bob.out '^  Available: 1.49960000 ZMR' || fail "bob balance after the claim"

echo "OK"
