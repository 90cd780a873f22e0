#!/usr/bin/env bash
# Installs the build tools, libraries and test peers from Debian's packages. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev file
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-system1.81-dev
  libssl-dev libyaml-cpp-dev libsystemd-dev libsqlite3-dev libarchive-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  lxd lxd-client busybox-static systemd curl openssl strace nftables
  python3
  ccache clang libclang-rt-14-dev
)
if [ "${SKIFF_BENCH_TOOLS:-0}" = 1 ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
