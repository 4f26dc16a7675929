#!/usr/bin/env bash
# What a newcomer gets wrong first, on the real programs: an address option with a port in it or an
# IPv6 address, the node's P2P port given where its RPC port belongs (curl, the miner, the wallet),
# a --wallet that names a text file, a folder or a folder that does not exist, and what the wallet
# leaves in the folder it ran in.
source "$(dirname "$0")/lib/common.bash"

ADDRESS=1N7AxmWXS6mHDaMUvoX9AcJdUVK592vZmW

step "address options are checked whole, before anything starts or is written"
# case | options | the first line the node must print
cases=(
  "port in --bind|--bind 127.0.0.1:8333|❌ Error: the P2P bind address '127.0.0.1:8333' (--bind or p2p_bind=) holds a port: give the address alone, --bind 127.0.0.1, and the port with --port 8333 (or port=)"
  "IPv6 --rpcbind|--bind 127.0.0.1 --rpcbind ::1|❌ Error: the RPC bind address '::1' (--rpcbind or rpc_bind=) is not an IPv4 address: this node listens on IPv4 only (127.0.0.1 for this machine)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name options says <<<"$c"
  rc=0
  # shellcheck disable=SC2086
  "$ZELMOR_BIN/zelmord" --datadir "$E2E_TMP/refused" --port "$(free_port)" --rpcport "$(free_port)" $options \
    >"$E2E_TMP/refused.txt" 2>&1 </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "$name: exit code $rc"
  [ "$(head -n 1 "$E2E_TMP/refused.txt")" = "$says" ] || fail "$name: $(cat "$E2E_TMP/refused.txt")"
  [ ! -e "$E2E_TMP/refused" ] || fail "$name: the data directory was created"
  ! grep -q "P2P Bind\|Listening\|RPC stays\|WARNING" "$E2E_TMP/refused.txt" || fail "$name: started first"
  echo "   $name: exit 1, nothing created: ${says:0:70}..."
done

step "HTTP on the P2P port, from curl, the miner and the wallet, bans nobody and names the RPC port"
P2P=$(free_port); RPC=$(free_port)
start_node one --datadir "$E2E_TMP/one" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC"
wait_until 120 rpc "$RPC" getblockcount || fail "node one"
for i in 1 2 3 4 5 6; do
  curl -s --max-time 5 -d '{"method":"getblockcount","params":[]}' "http://127.0.0.1:$P2P/" >/dev/null 2>&1 || true
done
hint="it may be the node's P2P port, not its RPC port"
rc=0
"$ZELMOR_BIN/zelmor-miner" --address "$ADDRESS" --rpcport "$P2P" --threads 1 >"$E2E_TMP/miner.txt" 2>&1 \
  </dev/null || rc=$?
[ "$rc" = 1 ] || fail "miner against the P2P port: exit code $rc"
grep -q "$hint.*--rpcport" "$E2E_TMP/miner.txt" || fail "miner: $(cat "$E2E_TMP/miner.txt")"
mkdir -p "$E2E_TMP/wallet"
(cd "$E2E_TMP/wallet" && printf '1\nwallet1pass\nwallet1pass\n\n0\n' |
  timeout 120 "$ZELMOR_BIN/zelmor-wallet" --rpcport "$P2P") >"$E2E_TMP/wallet.txt" 2>&1 || fail "wallet exit"
grep -q "$hint.*--rpcport" "$E2E_TMP/wallet.txt" || fail "wallet: $(grep -a "RPC" "$E2E_TMP/wallet.txt")"
# The node's own nodes still reach it from the same address.
P2P2=$(free_port); RPC2=$(free_port)
start_node two --datadir "$E2E_TMP/two" --bind 127.0.0.1 --port "$P2P2" --rpcport "$RPC2" --addnode "127.0.0.1:$P2P"
peers() { rpc_result "$1" getpeerinfo | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
has_peer() { [ "$(peers "$RPC")" -ge 1 ]; }
wait_until 60 has_peer || fail "the second local node cannot reach the first"
sleep 2
has_peer || fail "the second local node was dropped"
! grep -q "Banning" "$E2E_TMP/one.out" || fail "an address was banned"
said=$(grep -c "does not speak the P2P protocol.*JSON-RPC listens on port $RPC\$" "$E2E_TMP/one.out" || true)
[ "$said" = 1 ] || fail "the mix-up was said $said times"
echo "   8 HTTP requests on the P2P port: no ban, one line: $(grep -m1 "does not speak" "$E2E_TMP/one.out" | cut -c1-80)..."

step "the wallet leaves nothing untracked-and-unignored in the folder it ran in, and no lock file"
[ -f "$E2E_TMP/wallet/zelmor_wallet.dat" ] || fail "no wallet was created"
[ ! -e "$E2E_TMP/wallet/.zelmor-wallet.lock" ] || fail "the lock file was left behind"
if git -C "$ZELMOR_SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  for f in "$E2E_TMP"/wallet/* "$E2E_TMP"/wallet/.[!.]*; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    git -C "$ZELMOR_SRC" check-ignore -q --no-index "$name" || fail "$name in the repository root is not ignored"
  done
  git -C "$ZELMOR_SRC" check-ignore -q --no-index .zelmor-wallet.lock || fail "the lock file is not ignored"
  echo "   left: $(cd "$E2E_TMP/wallet" && ls -A | tr '\n' ' ')- all ignored by .gitignore"
else
  echo "   (no git work tree at $ZELMOR_SRC: .gitignore not checked)"
fi

step "--wallet that cannot be a wallet is refused before any password or question"
printf '# not a wallet\n' >"$E2E_TMP/README.md"
mkdir -p "$E2E_TMP/folder"
# case | --wallet | what the wallet must say
cases=(
  "a text file|$E2E_TMP/README.md|$E2E_TMP/README.md is not a wallet file"
  "a folder|$E2E_TMP/folder|$E2E_TMP/folder is a folder, not a wallet file"
  "a missing folder|$E2E_TMP/missing/dir/w.dat|The folder $E2E_TMP/missing/dir does not exist"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name path says <<<"$c"
  rc=0
  printf 'wallet1pass\nwallet1pass\nwallet1pass\n' | timeout 60 "$ZELMOR_BIN/zelmor-wallet" --wallet "$path" \
    >"$E2E_TMP/w.txt" 2>&1 || rc=$?
  [ "$rc" = 1 ] || fail "$name: exit code $rc"
  grep -qF "$says" "$E2E_TMP/w.txt" || fail "$name: $(cat "$E2E_TMP/w.txt")"
  [ "$(grep -cF "$says" "$E2E_TMP/w.txt")" = 1 ] || fail "$name: said more than once: $(cat "$E2E_TMP/w.txt")"
  ! grep -q "assword" "$E2E_TMP/w.txt" || fail "$name: a password was asked for"
  echo "   $name: exit 1, no password asked, said once: $says"
done
[ "$(cat "$E2E_TMP/README.md")" = "# not a wallet" ] || fail "the text file was changed"
[ ! -e "$E2E_TMP/missing" ] || fail "the missing folder was created"
echo "PASS"
