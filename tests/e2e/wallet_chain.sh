#!/usr/bin/env bash
# The journal follows the chain both ways against two real nodes (one restarted without its peers, a
# competing branch mined on a node cut off from the other), the real wallet driven in pseudo-terminals.
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/wallet_chain.py" "$@"
