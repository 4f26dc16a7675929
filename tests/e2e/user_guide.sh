#!/usr/bin/env bash
# The README's quick start and the method reference, checked against the real programs.
set -euo pipefail
: "${ZELMOR_BIN:?ZELMOR_BIN must name the build directory}"
exec python3 "$(dirname "$0")/user_guide.py" "$@"
