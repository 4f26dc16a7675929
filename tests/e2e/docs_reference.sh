#!/usr/bin/env bash
# docs/configuration.md and docs/rpc.md: their examples, warnings, refusals and error lists, replayed
# against real zelmord processes on 127.0.0.1.
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/docs_reference.py" "$@"
