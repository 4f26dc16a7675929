#!/usr/bin/env bash
# A payment whose parent is replaced on the chain, and one key in two folders across a flip there and back:
# the real wallet against two real nodes (competing branches mined on nodes cut off from each other),
# outcomes read on the chain.
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/wallet_ancestry.py" "$@"
