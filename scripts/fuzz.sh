#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds the libFuzzer targets (Clang with ASan and UBSan) in
# build-fuzz/ and runs each for SECONDS (default 30) on a copy of its stored corpus
# (fuzz/corpus/<target>/, which stays as it is); fails when any target fails. The inputs
# that made a target fail are kept in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
targets=(job_request request_path log_value config_yml daemon_reply file_headers file_list stream_entries)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIFF_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/findings
failed=()
for t in "${targets[@]}"; do
  mkdir "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t"/
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t-")
  [[ -f fuzz/$t.dict ]] && options+=(-dict="fuzz/$t.dict")
  if build-fuzz/fuzz/fuzz_"$t" "${options[@]}" "$work/$t" >"$work/$t.log" 2>&1; then
    echo "fuzz_$t: ok, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t.log" | grep -o '[0-9]*$') runs"
  else
    echo "fuzz_$t: FAILED"
    tail -n 60 "$work/$t.log"
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "failed: ${failed[*]} (inputs in build-fuzz/findings/)"
  exit 1
fi
