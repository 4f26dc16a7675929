#!/usr/bin/env bash
# What a newcomer meets when a setting is wrong, on real processes: a TLS configuration read from
# another folder, the miner and the wallet against a node that wants credentials or TLS, the
# warnings a service keeps, the start-up summary, the usage text, and a shutdown whose state save
# fails. (The refused settings themselves are replayed from docs/configuration.md by
# docs_reference.sh.)
source "$(dirname "$0")/lib/common.bash"

ADDRESS=1N7AxmWXS6mHDaMUvoX9AcJdUVK592vZmW
mkdir -p "$E2E_TMP/secure" "$E2E_TMP/elsewhere"

# rpc_tls PORT USER:PASSWORD METHOD PARAMS: the reply over HTTPS with the node's own certificate.
rpc_tls() {
  curl -s --max-time 10 --cacert "$E2E_TMP/secure/rpc.crt" -u "$2" \
    -d "{\"jsonrpc\":\"2.0\",\"id\":\"1\",\"method\":\"$3\",\"params\":$4}" "https://127.0.0.1:$1/"
}

step "the README's TLS files, named relative to the configuration file, from another folder"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$E2E_TMP/secure/rpc.key" -out "$E2E_TMP/secure/rpc.crt" \
  -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 || fail "openssl"
printf 'rpcuser=alice\nrpcpassword=the-password\nrpctlscert=rpc.crt\nrpctlskey=rpc.key\n' >"$E2E_TMP/secure/secure.conf"
TLS_RPC=$(free_port)
(cd "$E2E_TMP/elsewhere" && exec "$ZELMOR_BIN/zelmord" --datadir "$E2E_TMP/tls" --bind 127.0.0.1 \
  --port "$(free_port)" --rpcport "$TLS_RPC" --config ../secure/secure.conf) >"$E2E_TMP/tls.out" 2>&1 </dev/null &
E2E_PIDS+=("$!")
PID_tls=$!
wait_until 120 rpc_tls "$TLS_RPC" alice:the-password getblockcount '[]' || fail "no answer over HTTPS"
[ "$(rpc_tls "$TLS_RPC" alice:the-password getblockcount '[]')" = '{"id":"1","jsonrpc":"2.0","result":0}' ] ||
  fail "HTTPS reply"
# The password never travels in clear: plain HTTP gets no answer at all.
plain=$(curl -s --max-time 10 -u alice:the-password -d '{"method":"getblockcount","params":[]}' \
  "http://127.0.0.1:$TLS_RPC/" || true)
[ -z "$plain" ] || fail "plain HTTP was answered: $plain"
grep -q "^\[RPC\] TLS enabled (cert: $E2E_TMP/secure/rpc.crt)$" "$E2E_TMP/tls.out" || fail "TLS line"
echo "   HTTPS answered, plain HTTP not"

step "the miner and the wallet say what the node asks for that they do not speak"
CRED_RPC=$(free_port)
printf 'rpcuser=alice\nrpcpassword=the-password\n' >"$E2E_TMP/cred.conf"
start_node cred --datadir "$E2E_TMP/cred" --bind 127.0.0.1 --port "$(free_port)" --rpcport "$CRED_RPC" \
  --config "$E2E_TMP/cred.conf"
wait_until 120 grep -q "RPC server listening on port $CRED_RPC" "$E2E_TMP/cred.out" || fail "credentials node"
NOBODY=$(free_port)
# case | RPC port | the line the program must print
cases=(
  "credentials|$CRED_RPC|The node at 127.0.0.1:$CRED_RPC requires RPC credentials (rpcuser/rpcpassword in its configuration), which this program does not send"
  "TLS|$TLS_RPC|The node at 127.0.0.1:$TLS_RPC speaks HTTPS only (rpctlscert/rpctlskey in its configuration), which this program does not speak"
  "nothing there|$NOBODY|A node started with --rpcport or --testnet serves RPC on another port: give this program the same --rpcport."
)
for c in "${cases[@]}"; do
  IFS='|' read -r name port says <<<"$c"
  rc=0
  "$ZELMOR_BIN/zelmor-miner" --address "$ADDRESS" --rpcport "$port" --threads 1 >"$E2E_TMP/m.txt" 2>&1 \
    </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "miner against $name: exit code $rc"
  grep -qF "$says" "$E2E_TMP/m.txt" || fail "miner against $name: $(cat "$E2E_TMP/m.txt")"
  if [ "$name" != "nothing there" ]; then
    ! grep -q "Make sure zelmord is running" "$E2E_TMP/m.txt" || fail "miner against $name: says the node is down"
  fi
  mkdir -p "$E2E_TMP/w-$port"
  (cd "$E2E_TMP/w-$port" && printf '1\nwallet1pass\nwallet1pass\n\n0\n' |
    timeout 120 "$ZELMOR_BIN/zelmor-wallet" --rpcport "$port") >"$E2E_TMP/w.txt" 2>&1 || fail "wallet against $name"
  grep -qF "$says" "$E2E_TMP/w.txt" || fail "wallet against $name: $(grep -a "connect" "$E2E_TMP/w.txt")"
  echo "   $name: miner exit 1 and wallet offline, both saying: ${says:0:60}..."
done
stop_process "$PID_cred" 30
stop_process "$PID_tls" 30

step "a loopback node is not told to lock out the miner and the wallet; the summary says where peers reach it"
P2P=$(free_port); RPC=$(free_port)
mkdir -p "$E2E_TMP/plain/snapshot.dat/held"  # a snapshot that cannot be written: see the last step
"$ZELMOR_BIN/zelmord" --datadir "$E2E_TMP/plain" --bind 127.0.0.1 --port "$P2P" --rpcport "$RPC" \
  >"$E2E_TMP/plain.stdout" 2>"$E2E_TMP/plain.stderr" </dev/null &
E2E_PIDS+=("$!")
PID_plain=$!
wait_until 120 rpc "$RPC" getblockcount || fail "plain node"
# RPC on loopback without credentials is what the miner and the wallet need: no warning that would have the
# user lock them out, only what to do before RPC listens beyond this machine.
grep -q "^\[Node\] RPC without authentication on 127.0.0.1 (this machine only), as the miner and the wallet need it. Before RPC listens beyond loopback (--rpcbind), set rpcuser= and rpcpassword=" \
  "$E2E_TMP/plain.stdout" || fail "no line on RPC without authentication"
! grep -q "RPC authentication not configured" "$E2E_TMP/plain.stdout" "$E2E_TMP/plain.stderr" ||
  fail "a loopback node is told to set credentials"
grep -q "^Listen:           Yes (this machine only: 127.0.0.1)$" "$E2E_TMP/plain.stdout" || fail "Listen line"
echo "   RPC on loopback without credentials said plainly; Listen: Yes (this machine only: 127.0.0.1)"

step "parameters are checked on a real node"
for c in 'getblockhash|["5"]|Invalid parameter '"'"'height'"'" \
  'getblocktemplate|["1abc"]|Invalid parameter '"'"'address'"'" \
  'gettransaction|["xyz"]|Invalid parameter '"'"'txid'"'" \
  'sendrawtransaction|["00 11 22"]|Invalid parameter '"'"'hex'"'"; do
  IFS='|' read -r method params says <<<"$c"
  reply=$(rpc "$RPC" "$method" "$params")
  grep -qF "\"message\":\"Error: $says" <<<"$reply" || fail "$method $params: $reply"
done
echo "   getblockhash, getblocktemplate, gettransaction, sendrawtransaction refuse what is not theirs"

step "the usage text names only what exists"
"$ZELMOR_BIN/zelmord" --help >"$E2E_TMP/help.txt" || fail "--help exit code"
grep -q -- "--conf <file>" "$E2E_TMP/help.txt" || fail "--conf missing from the usage text"
! grep -q "zelmor-mainnet.conf\|zelmor-testnet.conf" "$E2E_TMP/help.txt" || fail "usage names files that do not exist"

step "a shutdown whose state save fails exits with code 1"
stop_process "$PID_plain" 60
[ "$STOP_RC" = 1 ] || fail "exit code $STOP_RC after a failed save"
grep -q "Failed to save the chain-state snapshot" "$E2E_TMP/plain.stderr" || fail "no save failure line"
! grep -q "shut down successfully" "$E2E_TMP/plain.stdout" || fail "claims a clean shutdown"
echo "   exit code 1: $(grep -m1 "could not be saved" "$E2E_TMP/plain.stderr")"
echo "PASS"
