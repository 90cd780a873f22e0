#!/usr/bin/env bash
# Stops the lab's private LXD daemons (the test daemon and the cluster members, with their
# containers) and the journald that peers-up.sh started itself. Their state stays in the
# lab folder for the next run. The machine's own daemon is left alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lab-env.sh"
for m in m3 m2 m1; do
  [ -d "$SKIFF_CLUSTER_DIR/$m" ] && lxd_down "$SKIFF_CLUSTER_DIR/$m"
done
[ -d "$SKIFF_PEER_DIR" ] && lxd_down "$SKIFF_PEER_DIR"
if [ -f "$LAB/pids/journald" ]; then
  kill "$(cat "$LAB/pids/journald")" 2>/dev/null
  rm -f "$LAB/pids/journald"
fi
exit 0
