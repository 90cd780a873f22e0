#!/usr/bin/env bash
# Runs every test: installs what is missing, builds tests and benchmarks with warnings in
# build-test/, brings up the private peers (a test LXD daemon, a three-member LXD cluster,
# journald), and runs the whole suite through CTest against them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIFF_TESTS=ON -DSKIFF_BENCH=ON >/dev/null
cmake --build build-test -j"$(nproc)"
bash scripts/peers-up.sh --cluster
. scripts/lab-env.sh

# Containers that an interrupted earlier run left behind would only pile up. Only the
# tests' own names (their copies too: skt-...-backup-<id>), and only on the lab's daemons.
delete_test_containers() {
  lxc list --format csv -c n | grep -- '^skt-' | xargs -r -n1 lxc delete --force || true
}
delete_test_containers
LXD_DIR=$SKIFF_CLUSTER_DIR/m1 delete_test_containers

cd build-test
ctest --output-on-failure --timeout 900

# The fuzz targets, briefly, on their stored corpora (their own build in build-fuzz/).
cd .. && bash scripts/fuzz.sh 30
