#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only if some are missing.
set -euo pipefail
PACKAGES=(build-essential cmake pkg-config libssl-dev openssl libleveldb-dev
          libgtest-dev libgmock-dev libbenchmark-dev curl ca-certificates python3
          libsecp256k1-dev
          faketime  # the end-to-end payment walk moves the wallet's and the miner's clocks past an HTLC's expiry
          clang libclang-rt-14-dev)  # clang and its libFuzzer runtime: the fuzz targets
# --bench adds the HTTP load generator and the reference server of bench/rpc_http_bench.sh; CI needs neither.
[ "${1:-}" = "--bench" ] && PACKAGES+=(wrk nginx-light)
# --unicode adds the Unicode Character Database that scripts/gen_invisible_table.py reads; the build does not
# need it (the generated table is committed).
[ "${1:-}" = "--unicode" ] && PACKAGES+=(unicode-data)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing: ${missing[*]}" >&2
      echo "Installing them needs root, and sudo is not installed: run this as root once," >&2
      echo "  su -c 'apt-get update && apt-get install -y ${missing[*]}'" >&2
      echo "then run the command again as yourself." >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
