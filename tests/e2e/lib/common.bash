# Shared helpers for the multi-process tests. Everything listens on 127.0.0.x only.
# ZELMOR_BIN points at the build directory that holds the programs.
set -euo pipefail

: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/zelmor-e2e.XXXXXX")
E2E_PIDS=()

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]:-}"; do
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  if [ "${E2E_KEEP:-0}" != 1 ]; then rm -rf "$E2E_TMP"; fi
}
trap e2e_cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$E2E_TMP"/*.out; do
    [ -f "$f" ] || continue
    echo "---- $f (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

# A TCP port on the given loopback address that was free a moment ago.
free_port() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/e2e.py" free_port "${1:-127.0.0.1}"
}

# wait_until SECONDS COMMAND...: polls every 0.2 s until COMMAND succeeds.
wait_until() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  while ((SECONDS < deadline)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 1
}

# rpc PORT METHOD [PARAMS_JSON]: prints the raw JSON-RPC reply.
rpc() {
  local port=$1 method=$2 params=${3:-[]}
  curl -s --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$method\",\"params\":$params}" \
    "http://127.0.0.1:$port/"
}

# rpc_result PORT METHOD [PARAMS_JSON]: prints the "result" member as compact JSON.
rpc_result() {
  rpc "$@" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(json.dumps(r.get("result"), separators=(",",":")))'
}

# start_node NAME ARGS...: starts zelmord in the background; its output goes to NAME.out.
start_node() {
  local name=$1
  shift
  "$ZELMOR_BIN/zelmord" "$@" >"$E2E_TMP/$name.out" 2>&1 </dev/null &
  local pid=$!
  E2E_PIDS+=("$pid")
  eval "PID_$name=$pid"
}

# stop_process PID SECONDS: SIGINT, then waits; sets STOP_RC to the exit code ("timeout" if
# it had to be killed). Must run in the shell that started PID (not in $(...)).
stop_process() {
  local pid=$1 limit=${2:-20}
  STOP_RC=0
  kill -INT "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    STOP_RC=timeout
    return 0
  fi
  wait "$pid" || STOP_RC=$?
}
