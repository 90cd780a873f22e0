#!/usr/bin/env bash
# The lab's daemons never hold on to the folder they were started from (a checkout, a build
# folder: deleted when a clean clone's run ends, while the daemons live on and every rsync
# they spawn later fails in getcwd()). Usage: daemons_cwd_test.sh SOURCE_DIR [running|fresh]
#   running: every lab daemon that runs now works in the lab folder (the lab daemons that
#            peers-up.sh and cluster-up.sh started, and journald when they started it).
#   fresh:   a daemon that lxd_start starts from a folder deleted at once works in the lab
#            folder and answers; it is a throwaway daemon of its own, stopped at the end.
# Exits 77 (skipped) when the lab is not up.
set -euo pipefail
src=$1
what=${2:-running}
. "$src/scripts/lab-env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

# inside_lab PID: its working directory is the lab folder or one below it, and still exists.
inside_lab() {
  local cwd
  cwd=$(readlink "/proc/$1/cwd") || return 1
  case "$cwd" in
    *" (deleted)") return 1 ;;
    "$LAB" | "$LAB"/*) return 0 ;;
    *) return 1 ;;
  esac
}

if [ "$what" = running ]; then
  [ -d "$LAB/pids" ] || { echo "no lab at $LAB: run scripts/peers-up.sh"; exit 77; }
  checked=0
  # Every LXD daemon of a folder under the lab, whether or not a pid file names it.
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = lxd ] || continue
    dir=$({ tr '\0' '\n' < "$environ"; } 2>/dev/null | sed -n 's/^LXD_DIR=//p') || continue
    case "$dir" in "$LAB"/*) ;; *) continue ;; esac
    # A container's monitor keeps the name but renames itself ("[lxc monitor] ...") and
    # works in /: it is no daemon.
    mapfile -t argv < <(tr '\0' '\n' < "/proc/$pid/cmdline" 2>/dev/null)
    [ "${argv[0]:-}" = lxd ] || continue
    # "lxd waitready", "lxd init" ... are clients of the daemon, run from the caller's
    # folder (a test restarting a member runs them): the daemon takes no subcommand.
    case "${argv[1]:-}" in "" | -*) ;; *) continue ;; esac
    # lxd forks helpers of its own (forkfile, forkexec ...); the daemon is the one whose
    # parent is no lxd of the same folder.
    [ "$(cat "/proc/$(awk '{print $4}' "/proc/$pid/stat")/comm" 2>/dev/null)" = lxd ] && continue
    inside_lab "$pid" || fail "lxd $pid (LXD_DIR=$dir) works in $(readlink "/proc/$pid/cwd")"
    checked=$((checked + 1))
  done
  if [ -f "$LAB/pids/journald" ]; then
    pid=$(cat "$LAB/pids/journald")
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd-journal ]; then
      inside_lab "$pid" || fail "journald $pid works in $(readlink "/proc/$pid/cwd")"
      checked=$((checked + 1))
    fi
  fi
  [ "$checked" -gt 0 ] || { echo "no lab daemon runs: run scripts/peers-up.sh"; exit 77; }
  echo "ok: $checked lab daemons work in $LAB"
  exit 0
fi

# fresh: a lab of its own, so that nothing of the shared one is touched.
command -v lxd >/dev/null || { echo "no lxd installed"; exit 77; }
LAB=$(mktemp -d /var/tmp/skiff-cwd-lab-XXXXXX)
chmod 0711 "$LAB"
caller=$(mktemp -d /tmp/skiff-cwd-caller-XXXXXX)
dir=$LAB/lxd
cleanup() {
  lxd_down "$dir"
  lxd_wipe "$LAB"
  rm -rf "$caller"
}
trap cleanup EXIT
(cd "$caller" && lxd_start "$dir" "$LAB/lxd.log")
rm -rf "$caller"
pid=$(cat "$LAB/pids/lxd-lxd")
LXD_DIR=$dir lxd waitready --timeout 60 || fail "the daemon did not come up: $(tail -n 20 "$LAB/lxd.log")"
inside_lab "$pid" || fail "lxd $pid works in $(readlink "/proc/$pid/cwd")"
# What it spawns from now on starts in a folder that exists.
out=$(LXD_DIR=$dir lxc query /1.0 2>&1) || fail "the daemon does not answer: $out"
echo "ok: a daemon started from a deleted folder works in $LAB and answers"
