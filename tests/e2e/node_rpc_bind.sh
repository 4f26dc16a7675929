#!/usr/bin/env bash
# What the node says of its RPC address, read from the address itself: 127.0.0.0/8 is this machine only,
# while an address that merely holds "127." is reachable from the network and, without credentials, gets the
# warning. Each node stops before it binds anything (its data directory is locked as if another node ran
# there), so nothing here listens anywhere, loopback or not.
source "$(dirname "$0")/lib/common.bash"

mkdir -p "$E2E_TMP/data" "$E2E_TMP/home"
exec 9>"$E2E_TMP/data/.lock"
flock -n 9 || fail "could not lock the data directory"

step "the summary and the warning for each RPC address"
# address | the summary's reading | warned
cases=(
  "127.0.0.5|local only|no"
  "10.127.0.1|reachable from the network|yes"
  "192.168.127.1|reachable from the network|yes"
)
for c in "${cases[@]}"; do
  IFS='|' read -r address reading warned <<<"$c"
  rpc_port=$(free_port)
  rc=0
  HOME="$E2E_TMP/home" "$ZELMOR_BIN/zelmord" --datadir "$E2E_TMP/data" --bind 127.0.0.1 --port "$(free_port)" \
    --rpcport "$rpc_port" --rpcbind "$address" >"$E2E_TMP/node.out" 2>&1 </dev/null 9>&- || rc=$?
  out="$E2E_TMP/node.out"
  [ "$rc" = 1 ] || fail "$address: exit code $rc, not 1 (the data directory is locked)"
  grep -q "is in use by another zelmord" "$out" || fail "$address: did not stop at the locked data directory"
  ! grep -q "listening on port" "$out" || fail "$address: claims to listen"
  grep -qxF "RPC Bind:         $address:$rpc_port ($reading)" "$out" || fail "$address: summary is not '$reading'"
  warning="[Node] WARNING: RPC bound to $address without authentication; anyone who can reach it controls"
  warning+=" this node's RPC"
  if [ "$warned" = yes ]; then
    grep -qxF "$warning" "$out" || fail "$address: no warning for a bind beyond loopback without credentials"
  else
    ! grep -qF "WARNING: RPC bound to" "$out" || fail "$address: warned for a loopback address"
  fi
  echo "   $address: ($reading), warned: $warned"
done
echo "PASS"
