#!/usr/bin/env bash
# Stops only the peers that peers-up.sh started itself.
set -uo pipefail
LAB=${SKIFF_LAB_DIR:-/var/tmp/skiff-lab}
if [ -f "$LAB/pids/lxd" ]; then
  lxd shutdown --timeout 60 || kill "$(cat "$LAB/pids/lxd")" 2>/dev/null
  rm -f "$LAB/pids/lxd"
fi
if [ -f "$LAB/pids/journald" ]; then
  kill "$(cat "$LAB/pids/journald")" 2>/dev/null
  rm -f "$LAB/pids/journald"
fi
