#!/usr/bin/env bash
# Builds and runs the service. It uses the LXD daemon that the current user's `lxc` is
# configured for; when none answers, it brings up the private lab daemon with a demo
# container ("skiff-demo") and runs against that. Files land in $FILE_DESTINATION
# (default ./backups).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIFF_TESTS=OFF -DSKIFF_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target skiffd

if ! lxc info >/dev/null 2>&1; then
  bash scripts/peers-up.sh
  . scripts/lab-env.sh
fi

export FILE_DESTINATION=${FILE_DESTINATION:-$PWD/backups}
export PORT=${PORT:-8080}
# Jobs and their outcomes outlive a restart of the service (the job store's folder).
export STATE_DIRECTORY=${STATE_DIRECTORY:-$PWD/state}
mkdir -p "$FILE_DESTINATION"
exec build/skiffd
