#!/usr/bin/env bash
# scripts/test.sh [--deep]: every test, against the real peers.
#   With no option: installs what is missing, builds once in build-test/ (the programs, the
#   tests, and the benchmarks, compiled so that they keep building but not run here), brings
#   up the private peers (a test LXD daemon, a three-member LXD cluster, journald) and runs
#   the whole suite through CTest against them, several cases at once: most only wait on the
#   daemon (tests/case_properties.cmake names those that run alone). The package test packs
#   this same build.
#   --deep: all of that, then the suite again built with AddressSanitizer and
#   UndefinedBehaviorSanitizer (build-asan/), the cases that drive threads at once built with
#   ThreadSanitizer (label concurrency, build-tsan/), and the fuzz targets briefly
#   (scripts/fuzz.sh, build-fuzz/). CI runs this one.
# SKIFF_TEST_JOBS: cases at once (default 4). SKIFF_KEEP_TEST_CONTAINERS=1 leaves the lab's
# skt-* containers as they are, where a run would first delete what an interrupted earlier
# one left behind: on a lab shared by several people they are someone's live test containers.
set -euo pipefail
cd "$(dirname "$0")/.."

deep=0
case "${1:-}" in
  --deep) deep=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--deep]" >&2; exit 2 ;;
esac
jobs=${SKIFF_TEST_JOBS:-4}

# phase NAME: the time each phase took, printed as the next one starts and at the end.
phase_name= phase_start=
phase() {
  local now=$SECONDS
  [ -n "$phase_name" ] && echo "== $phase_name: $((now - phase_start)) s" >&2
  phase_name=$1 phase_start=$now
  [ -n "$phase_name" ] && echo "== $phase_name" >&2
  return 0
}

phase "dependencies"
bash scripts/install-deps.sh

# configure DIR ARGS...: Ninja, which compiles a target's sources while the libraries it links
# are still being built (Make waits for them, and left a core idle for much of the build). A
# folder an older run configured for Make starts afresh: the generator cannot change in place.
configure() {
  local dir=$1
  shift
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

# Line tables only (-g1): the programs' stacks keep their files and lines, and the build takes
# a quarter less time than with the full debug info of the Boost templates.
phase "build (build-test)"
configure build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DSKIFF_TESTS=ON -DSKIFF_BENCH=ON
cmake --build build-test -j"$(nproc)"

phase "peers"
bash scripts/peers-up.sh --cluster
. scripts/lab-env.sh

# Containers that an interrupted earlier run left behind would only pile up. Only the
# tests' own names (their copies too: skt-...-backup-<id>), and only on the lab's daemons.
delete_test_containers() {
  [ "${SKIFF_KEEP_TEST_CONTAINERS:-0}" = 1 ] && return 0
  for dir in "$SKIFF_PEER_DIR" "$SKIFF_CLUSTER_DIR/m1"; do
    LXD_DIR=$dir lxc list --format csv -c n | grep -- '^skt-' | LXD_DIR=$dir xargs -r -n1 lxc delete --force || true
  done
}
delete_test_containers

phase "suite (build-test)"
(cd build-test && ctest --output-on-failure --timeout 900 -j"$jobs")

if [ "$deep" = 0 ]; then
  phase ""
  exit 0
fi

# run_sanitized BUILD KIND CTEST_ARGS...: the suite of BUILD with the sanitizer's reports
# going to files, so that one from a child process the test did not read (a skiffd that
# only exits) still fails the run.
run_sanitized() {
  local build=$1 kind=$2 reports
  shift 2
  reports=$PWD/$build/sanitizer-reports
  rm -rf "$reports" && mkdir -p "$reports"
  delete_test_containers
  (
    cd "$build"
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1"
    export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1"
    ctest --output-on-failure "$@"
  )
  if compgen -G "$reports/*" >/dev/null; then
    echo "$kind reports:" >&2
    cat "$reports"/* >&2
    exit 1
  fi
}

# The whole suite with AddressSanitizer and UndefinedBehaviorSanitizer, skiffd included.
# A sanitizer build's programs are no package: the package test ran above.
phase "build (build-asan)"
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DSKIFF_ASAN=ON -DSKIFF_TESTS=ON -DSKIFF_BENCH=OFF
cmake --build build-asan -j"$(nproc)"
phase "suite (build-asan)"
run_sanitized build-asan AddressSanitizer --timeout 1800 -j"$jobs" -LE package

# The cases that drive threads and coroutines at once, with ThreadSanitizer: only the
# binaries that hold them (and skiffd, which many of them run) are built.
phase "build (build-tsan)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DSKIFF_TSAN=ON -DSKIFF_TESTS=ON -DSKIFF_BENCH=OFF
targets=(skiffd)
# The list is read whole first: grep -q would stop reading early, and under pipefail the
# writer's broken pipe would count as "no such target".
known=$(cmake --build build-tsan --target help)
for t in skiff_frame_tests skiff_jobs_tests skiff_files_tests skiff_logging_tests skiff_packaging_tests; do
  grep -q "^$t: " <<<"$known" && targets+=("$t")
done
cmake --build build-tsan -j"$(nproc)" --target "${targets[@]}"
phase "suite (build-tsan, label concurrency)"
run_sanitized build-tsan ThreadSanitizer --timeout 1800 -j"$jobs" -L concurrency

# The fuzz targets, briefly, on their stored corpora (their own build in build-fuzz/).
phase "fuzz (build-fuzz)"
bash scripts/fuzz.sh "${SKIFF_FUZZ_SECONDS:-20}"
phase ""
