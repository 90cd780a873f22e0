#!/usr/bin/env bash
# Remakes fuzz/corpus/stream_entries/: archives that busybox tar and GNU tar write of the
# files the stream_entries target lists, in the ways they write them (ustar, GNU long names,
# pax, sparse, links, a directory, a FIFO, an empty archive). Run from the repository's top.
set -euo pipefail
out=fuzz/corpus/stream_entries
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/d/dir" "$work/srv"
long=$(printf 'l%.0s' $(seq 1 120))
printf 'alpha\n' > "$work/d/a"; chmod 0640 "$work/d/a"
head -c 1500 /dev/urandom > "$work/d/b"; chmod 0750 "$work/d/b"
: > "$work/d/empty"
printf 'spaced\n' > "$work/srv/x y"
printf 'long\n' > "$work/d/$long"
ln -s /d/a "$work/d/link"
ln "$work/d/a" "$work/d/hard"
truncate -s 20000 "$work/d/sparse"; printf 'end' >> "$work/d/sparse"
mkfifo "$work/d/fifo"
cd "$work"
files=(d/a d/b d/empty "srv/x y" "d/$long" d/link d/hard d/dir)
busybox tar -c -f "$OLDPWD/$out/busybox_mixed.tar" -- "${files[@]}" 2>/dev/null
busybox tar -c -f "$OLDPWD/$out/busybox_missing.tar" -- d/nothing 2>/dev/null || true
tar --no-recursion -b 1 -c -f "$OLDPWD/$out/gnu_mixed.tar" -- "${files[@]}"
tar --no-recursion -b 1 --format=pax -c -f "$OLDPWD/$out/gnu_pax.tar" -- d/a "srv/x y" "d/$long" d/link
tar --no-recursion -b 1 -S -c -f "$OLDPWD/$out/gnu_sparse.tar" -- d/sparse d/a
tar --no-recursion -b 1 -c -f "$OLDPWD/$out/gnu_twice.tar" -- d/a d/a d/b
tar --no-recursion -b 1 -c -f "$OLDPWD/$out/gnu_fifo.tar" -- d/a d/fifo d/b
tar -b 1 -c -f "$OLDPWD/$out/gnu_empty.tar" -T /dev/null
