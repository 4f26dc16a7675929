-- wrk script: one JSON-RPC POST per request (body from RPC_BODY), or a GET of RPC_PATH for the
-- reference server; RPC_CLOSE=1 adds "Connection: close". Prints "rps p99_ms errors" at the end.
local body = os.getenv("RPC_BODY")
local path = os.getenv("RPC_PATH") or "/"
local close = os.getenv("RPC_CLOSE") == "1"

function init(args)
  local headers = {}
  if close then headers["Connection"] = "close" end
  if body then
    headers["Content-Type"] = "application/json"
    req = wrk.format("POST", path, headers, body)
  else
    req = wrk.format("GET", path, headers)
  end
end

function request()
  return req
end

function done(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %.2f %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000, errors))
end
