#!/usr/bin/env bash
# What the wallet shows is exact: amounts to the unit, file offers, the connection screen's
# defaults, a payment above the balance (real programs in pseudo-terminals).
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/wallet_display.py" "$@"
