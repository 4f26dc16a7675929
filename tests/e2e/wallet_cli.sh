#!/usr/bin/env bash
# The real zelmor-wallet driven through piped standard input: help, refused options,
# creating a wallet, unlocking it, and locking after three wrong passwords.
set -euo pipefail

: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
wallet="$ZELMOR_BIN/zelmor-wallet"
work=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-wallet-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] || continue
    echo "---- $f" >&2
    tail -n 30 "$f" >&2
  done
  exit 1
}

echo "== help exits 0 without touching a wallet file"
"$wallet" --wallet w.dat -h >help.out 2>help.err || fail "-h exit code $?"
grep -q '^Zelmor Wallet CLI 10.1.0$' help.out || fail "help text"
[ ! -e w.dat ] && [ ! -e zelmor_wallet.dat ] || fail "help created a wallet file"

echo "== a malformed port ends the program"
rc=0
"$wallet" --rpcport abc </dev/null >port.out 2>port.err || rc=$?
[ "$rc" = 1 ] || fail "--rpcport abc exit code $rc"
grep -q '^Critical error: Invalid value for --rpcport' port.err || fail "--rpcport abc message"

echo "== an unknown option ends the program before any wallet dialog"
rc=0
"$wallet" --version </dev/null >version.out 2>version.err || rc=$?
[ "$rc" = 1 ] || fail "--version exit code $rc"
grep -q '^Critical error: Unknown option: --version' version.err || fail "--version message"
! grep -q 'NO WALLET FOUND' version.out || fail "--version opened the create-wallet dialog"
[ ! -e zelmor_wallet.dat ] || fail "--version created a wallet file"

# The wallets here need no node: their RPC port is one this script holds without listening, so a connection is
# refused at once and no other program on the machine (a node on the default port, say) can answer instead.
python3 -c 'import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(3600)' >no_node.port &
holder=$!
trap 'kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 600); do [ -s no_node.port ] && break; sleep 0.1; done
no_node=$(cat no_node.port)
[ -n "$no_node" ] || fail "no port held for the wallets"

echo "== create a wallet"
printf '1\nfirst1pass\nfirst1pass\n\n0\n' | "$wallet" --wallet w.dat --rpcport "$no_node" >create.out 2>create.err ||
  fail "create exit code $?"
address=$(sed -n 's/^  Address: \([1-9A-HJ-NP-Za-km-z]*\).*/\1/p' create.out | awk 'NR == 1')
[ -n "$address" ] || fail "no address shown"
[ "$(stat -c %a w.dat)" = 600 ] || fail "wallet file mode $(stat -c %a w.dat)"
grep -q 'Wallet saved successfully' create.out || fail "no save at exit"
[ ! -s create.err ] || fail "create wrote to standard error"

echo "== unlock it; the end of input leaves the menu"
printf 'first1pass\n2\n\n' | "$wallet" --wallet w.dat --rpcport "$no_node" >unlock.out 2>unlock.err ||
  fail "unlock exit code $?"
grep -q 'Wallet successfully unlocked' unlock.out || fail "not unlocked"
grep -q "^$address\$" <(sed 's/\x1b\[[0-9;]*m//g' unlock.out) || fail "address option"

echo "== three wrong passwords"
before=$(sha256sum w.dat)
rc=0
start=$SECONDS
printf 'wrong1\nwrong2\nwrong3\nfirst1pass\n' | "$wallet" --wallet w.dat --rpcport "$no_node" >locked.out 2>locked.err ||
  rc=$?
[ "$rc" = 1 ] || fail "wrong passwords exit code $rc"
[ "$(cat locked.err)" = "Critical error: Wallet locked: maximum password attempts exceeded." ] ||
  fail "wrong passwords message: $(cat locked.err)"
grep -q 'WALLET BLOCKED: attempts exhausted' locked.out || fail "blocked notice"
grep -q 'Waiting 2 seconds' locked.out && grep -q 'Waiting 4 seconds' locked.out || fail "waits"
((SECONDS - start >= 5)) || fail "the waits were not made"
[ "$(sha256sum w.dat)" = "$before" ] || fail "the wallet file changed"

echo "OK"
