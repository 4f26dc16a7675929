#!/usr/bin/env bash
# Two real zelmord processes on loopback: RPC, peering, logging, clean shutdown, restart,
# and the command-line errors that must end with exit code 1.
source "$(dirname "$0")/lib/common.bash"

step "option errors end with exit code 1"
for args in "--port abc" "--rpcport" "--bogus" "--config $E2E_TMP/absent.conf" "--maxconnections -5" \
  "--port 70000" "--rpcport 0" "--loglevel loud"; do
  rc=0
  # shellcheck disable=SC2086
  "$ZELMOR_BIN/zelmord" $args >"$E2E_TMP/opt.txt" 2>&1 </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "zelmord $args exited $rc"
  echo "   zelmord $args -> exit 1: $(head -n 1 "$E2E_TMP/opt.txt")"
done
"$ZELMOR_BIN/zelmord" --help >"$E2E_TMP/help.txt" || fail "--help did not exit 0"
grep -q '^Usage: zelmord \[options\]$' "$E2E_TMP/help.txt" || fail "usage text missing"

A_P2P=$(free_port); A_RPC=$(free_port); B_P2P=$(free_port); B_RPC=$(free_port)
A_DIR="$E2E_TMP/a"; B_DIR="$E2E_TMP/b"

step "node A starts on 127.0.0.1:$A_P2P (RPC $A_RPC)"
start_node a --datadir "$A_DIR" --bind 127.0.0.1 --port "$A_P2P" --rpcport "$A_RPC" --logfile "$E2E_TMP/a.log"
wait_until 120 rpc "$A_RPC" getblockcount || fail "node A did not answer RPC"
[ "$(rpc_result "$A_RPC" getblockcount)" = 0 ] || fail "getblockcount is not 0"
echo "   getblockcount = 0"

# A port held by another program (here node A) stops the node: exit 1, the reason, and no
# "listening" line for a port it does not hold.
step "a taken RPC port or P2P port ends a second node with exit code 1"
taken_rc() {
  local name=$1
  shift
  rc=0
  "$ZELMOR_BIN/zelmord" "$@" >"$E2E_TMP/$name.txt" 2>&1 </dev/null || rc=$?
  [ "$rc" = 1 ] || fail "$name: exit code $rc"
  grep -q "❌ Failed to start node!" "$E2E_TMP/$name.txt" || fail "$name: no failure line"
  ! grep -q "listening on port" "$E2E_TMP/$name.txt" || fail "$name: claims to listen"
}
# The file's bad values are refused with a warning each, and the summary shows what is in force.
printf 'maxconnections=-5\nloglevel=loud\n' >"$E2E_TMP/bad.conf"
taken_rc rpc_taken --datadir "$E2E_TMP/c" --bind 127.0.0.1 --port "$(free_port)" --rpcport "$A_RPC" \
  --config "$E2E_TMP/bad.conf"
grep -q "^\[RPC\] Failed to bind to 127.0.0.1:$A_RPC: Address already in use (another program may hold it: choose another port with --rpcport)$" \
  "$E2E_TMP/rpc_taken.txt" || fail "no RPC bind failure with its reason"
grep -q "^\[Config\] Warning: cannot parse value for key 'maxconnections': expected a whole number from 0 to 4294967295, got '-5'; keeping 125$" \
  "$E2E_TMP/rpc_taken.txt" || fail "negative count in the file not refused"
grep -q "^Max Connections:  125$" "$E2E_TMP/rpc_taken.txt" || fail "summary does not show 125 connections"
[ "$(grep -c "Unknown log level 'loud'" "$E2E_TMP/rpc_taken.txt")" = 1 ] || fail "log level warning not once"
grep -q "^Log Level:        info$" "$E2E_TMP/rpc_taken.txt" || fail "summary does not show the level in force"
echo "   RPC port $A_RPC taken -> exit 1: $(grep -m1 "Failed to bind" "$E2E_TMP/rpc_taken.txt")"
taken_rc p2p_taken --datadir "$E2E_TMP/c" --bind 127.0.0.1 --port "$A_P2P" --rpcport "$(free_port)"
grep -q "^\[Network\] Bind failed on 127.0.0.1:$A_P2P: Address already in use (another program may hold it: choose another port with --port)$" \
  "$E2E_TMP/p2p_taken.txt" || fail "no P2P bind failure with its reason"
echo "   P2P port $A_P2P taken -> exit 1: $(grep -m1 "Bind failed" "$E2E_TMP/p2p_taken.txt")"

# A file where the folder should be: the node stops before it builds anything, and writes nothing in the
# folder it was started in (no peer file, no chain).
step "a data directory it cannot use ends the node with exit code 1, writing nothing"
mkdir -p "$E2E_TMP/started_here"
printf 'x' >"$E2E_TMP/not_a_folder"
rc=0
(cd "$E2E_TMP/started_here" && exec "$ZELMOR_BIN/zelmord" --datadir "$E2E_TMP/not_a_folder" --bind 127.0.0.1 \
  --port "$(free_port)" --rpcport "$(free_port)") >"$E2E_TMP/unusable.txt" 2>&1 </dev/null || rc=$?
[ "$rc" = 1 ] || fail "unusable data directory: exit code $rc"
grep -q "^\[Node\] Warning: could not create data directory '$E2E_TMP/not_a_folder': Not a directory$" \
  "$E2E_TMP/unusable.txt" || fail "no reason for the unusable data directory"
grep -q "^❌ Error: the node needs a data directory it can create and write" "$E2E_TMP/unusable.txt" ||
  fail "no refusal line"
[ -z "$(ls -A "$E2E_TMP/started_here")" ] || fail "wrote into the folder it was started in: $(ls -A "$E2E_TMP/started_here")"
[ "$(cat "$E2E_TMP/not_a_folder")" = x ] || fail "the file in the way was changed"
echo "   exit 1: $(grep -m1 "could not create" "$E2E_TMP/unusable.txt")"

step "node B connects to A with --addnode"
start_node b --datadir "$B_DIR" --bind 127.0.0.1 --port "$B_P2P" --rpcport "$B_RPC" \
  --addnode "127.0.0.1:$A_P2P" --logfile "$E2E_TMP/b.log"
wait_until 120 rpc "$B_RPC" getblockcount || fail "node B did not answer RPC"
wait_until 60 grep -q "\[Node\] Peer connected: " "$E2E_TMP/a.log" || fail "A never logged the peer"
wait_until 60 grep -q "\[Node\] Peer connected: 127.0.0.1:$A_P2P" "$E2E_TMP/b.log" || fail "B never logged the peer"
echo "   both nodes logged the peer"

# Rotation as docs/zelmord.service shows it: the file is renamed, SIGHUP makes the node write a new one.
step "SIGHUP reopens node A's log file after it was renamed"
mv "$E2E_TMP/a.log" "$E2E_TMP/a.log.1"
kill -HUP "$PID_a"
wait_until 30 grep -q -- "--- Zelmor node log reopened: " "$E2E_TMP/a.log" || fail "no new log file after SIGHUP"
rpc "$A_RPC" getblockcount >/dev/null || fail "node A stopped answering after SIGHUP"
echo "   a.log.1 kept, a new a.log begun, node A still answers"

step "SIGINT stops both with exit code 0"
stop_process "$PID_b" 30; [ "$STOP_RC" = 0 ] || fail "B exit code $STOP_RC"
stop_process "$PID_a" 30; [ "$STOP_RC" = 0 ] || fail "A exit code $STOP_RC"
grep -q "Zelmor Core shut down successfully" "$E2E_TMP/a.out" || fail "no shutdown line"
grep -q -- "--- Zelmor node started: " "$E2E_TMP/a.log.1" || fail "log start line missing"
grep -q "\[Node\] Peer connected" "$E2E_TMP/a.log.1" || fail "stderr not in the log"
grep -q "\[Node\] Saving blockchain state..." "$E2E_TMP/a.log" || fail "stdout not in the reopened log"
! grep -q "Saving blockchain state" "$E2E_TMP/a.log.1" || fail "the renamed log was still written after SIGHUP"
echo "   exit 0; the log files hold both streams, each its own part"

step "restart on the same directory keeps the height"
start_node a2 --datadir "$A_DIR" --bind 127.0.0.1 --port "$A_P2P" --rpcport "$A_RPC"
wait_until 60 rpc "$A_RPC" getblockcount || fail "restarted node did not answer RPC"
[ "$(rpc_result "$A_RPC" getblockcount)" = 0 ] || fail "height changed after restart"
stop_process "$PID_a2" 30; [ "$STOP_RC" = 0 ] || fail "restart exit code $STOP_RC"
echo "   height 0 after restart, exit 0"
echo "PASS"
