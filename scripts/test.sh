#!/usr/bin/env bash
# Runs every test: installs what is missing, builds tests and benchmarks with warnings in
# build-test/, brings up the private peers (a test LXD daemon, a three-member LXD cluster,
# journald), and runs the whole suite through CTest against them; then the suite again
# built with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/.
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
cd ..

# The whole suite once more with AddressSanitizer and UndefinedBehaviorSanitizer, skiffd
# included. Reports go to files, so that one from a child process the test did not read
# (a skiffd that only exits) still fails the run. SKIFF_SANITIZE=0 leaves this out.
if [ "${SKIFF_SANITIZE:-1}" = 1 ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKIFF_ASAN=ON -DSKIFF_TESTS=ON -DSKIFF_BENCH=OFF >/dev/null
  cmake --build build-asan -j"$(nproc)"
  delete_test_containers
  LXD_DIR=$SKIFF_CLUSTER_DIR/m1 delete_test_containers
  reports=$PWD/build-asan/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  (
    cd build-asan
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
    # The package test packs a Release build of its own, the same in both runs: once is enough.
    ctest --output-on-failure --timeout 1800 -LE package
  )
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    exit 1
  fi
fi

# The fuzz targets, briefly, on their stored corpora (their own build in build-fuzz/).
bash scripts/fuzz.sh 30
