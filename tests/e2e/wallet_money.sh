#!/usr/bin/env bash
# A node that stalls or restarts between "sent" and "mined": the wallet neither pays twice nor
# loses a swap (real zelmord, zelmor-miner and zelmor-wallet programs in pseudo-terminals).
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/wallet_money.py" "$@"
