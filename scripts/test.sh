#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with warnings, brings up the real
# peers (LXD and journald), and runs the whole suite through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIFF_TESTS=ON -DSKIFF_BENCH=ON >/dev/null
cmake --build build -j"$(nproc)"
bash scripts/peers-up.sh

# Copies left by an interrupted earlier run would only pile up.
lxc list --format csv -c n | grep -E -- '-backup-[0-9a-f]{16}$|^skt-' | xargs -r -n1 lxc delete --force || true

cd build
ctest --output-on-failure --timeout 900
