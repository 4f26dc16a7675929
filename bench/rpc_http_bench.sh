#!/usr/bin/env bash
# Requests per second and p99 latency of the RPC server under wrk, beside a reference HTTP server
# (nginx-light) serving the very same reply bytes, measured in the same run on 127.0.0.1.
#
#   bash bench/rpc_http_bench.sh            # builds build-rel (Release) and runs every row
#   ZELMOR_BENCH_SECONDS=10 bash bench/rpc_http_bench.sh
#   ZELMOR_BENCH_BUILD=/path/to/build  # an existing build dir: configured only when it has no cache
#   ZELMOR_BENCH_ROWS=listtransactions # only the rows whose label matches this pattern
#
# Rows: getblockcount at 1, 8 and 64 connections, with and without keep-alive, and listtransactions
# of 200 entries at 8 connections. Each row prints both servers and the ratio zelmor / reference.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --bench
build="${ZELMOR_BENCH_BUILD:-$root/build-rel}"
seconds="${ZELMOR_BENCH_SECONDS:-5}"
rows="${ZELMOR_BENCH_ROWS:-}"
# An existing build is reused as configured; the build step is a no-op when the server is up to date.
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${ZELMOR_JOBS:-4}" --target rpc_http_bench_server >/dev/null

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The RPC server: its stdin is a pipe the script holds, so it stops when the script ends.
rpc_port=$(free_port)
mkfifo "$work/in"
"$build/bench/rpc_http_bench_server" "$rpc_port" <"$work/in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/in"
# The chain prints its own progress first; the server's line is "<port> <address>".
for _ in $(seq 600); do grep -q "^$rpc_port " "$work/server.out" && break; sleep 0.1; done
address=$(awk -v p="$rpc_port" '$1 == p {print $2; exit}' "$work/server.out")
url="http://127.0.0.1:$rpc_port/"

count_body='{"jsonrpc":"2.0","method":"getblockcount","params":[],"id":"1"}'
list_body="{\"jsonrpc\":\"2.0\",\"method\":\"listtransactions\",\"params\":[\"$address\",200],\"id\":\"1\"}"

# The reference serves the exact reply bodies as static files.
mkdir -p "$work/www" "$work/nginx"
curl -s --data "$count_body" "$url" >"$work/www/count.json"
curl -s --data "$list_body" "$url" >"$work/www/list.json"
grep -q '"result":' "$work/www/list.json" || { echo "listtransactions failed" >&2; exit 1; }
ngx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$ngx_port; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$ngx_port/count.json" && break; sleep 0.1; done

# wrk with the Lua script; prints "rps p99_ms errors".
run_wrk() {  # connections close(0|1) target(rpc|ngx) body_kind(count|list)
  local conns=$1 close=$2 target=$3 kind=$4 threads
  threads=$(( conns < 4 ? conns : 4 ))
  local env=(RPC_CLOSE="$close")
  if [ "$target" = rpc ]; then
    if [ "$kind" = count ]; then env+=(RPC_BODY="$count_body"); else env+=(RPC_BODY="$list_body"); fi
    env "${env[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$root/bench/http/rpc.lua" "$url" |
      awk '/^RESULT/ {print $2, $3, $4}'
  else
    env "${env[@]}" RPC_PATH="/$kind.json" wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency \
      -s "$root/bench/http/rpc.lua" "http://127.0.0.1:$ngx_port/" | awk '/^RESULT/ {print $2, $3, $4}'
  fi
}

# Closed connections linger in TIME_WAIT for a minute; past a few tens of thousands, new connections
# start to collide with them (SYNs answered late), which would charge one row with the previous rows'
# leftovers. Each run starts once they are few again.
settle() {
  for _ in $(seq 90); do
    [ "$(ss -Htan state time-wait 2>/dev/null | wc -l)" -lt 20000 ] && return 0
    sleep 1
  done
}
printf '%-34s %12s %9s %12s %9s %7s\n' "load" "zelmor rps" "p99 ms" "nginx rps" "p99 ms" "ratio"
row() {  # label connections close kind
  local z n
  [ -z "$rows" ] || [[ "$1" =~ $rows ]] || return 0
  settle
  z=$(run_wrk "$2" "$3" rpc "$4")
  settle
  n=$(run_wrk "$2" "$3" ngx "$4")
  read -r zr zp ze <<<"$z"
  read -r nr np ne <<<"$n"
  awk -v l="$1" -v zr="$zr" -v zp="$zp" -v ze="$ze" -v nr="$nr" -v np="$np" 'BEGIN {
    printf "%-34s %12.0f %9.2f %12.0f %9.2f %7.2f%s\n", l, zr, zp, nr, np, zr / nr, (ze > 0 ? "  (" ze " errors)" : "") }'
}
for c in 1 8 64; do row "getblockcount, $c conn, close" "$c" 1 count; done
for c in 1 8 64; do row "getblockcount, $c conn, keep-alive" "$c" 0 count; done
row "listtransactions 200, 8 conn, close" 8 1 list
row "listtransactions 200, 8 conn, keep-alive" 8 0 list
echo "reply bytes: getblockcount $(wc -c <"$work/www/count.json"), listtransactions $(wc -c <"$work/www/list.json")"
