#!/usr/bin/env bash
# A payment whose parent is replaced on the chain: the real wallet against two real nodes (a competing
# branch mined on a node cut off from the other), outcomes read on the chain.
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/wallet_ancestry.py" "$@"
