#!/usr/bin/env bash
# Packs the Debian package with scripts/package.sh from the build folder the test runs in
# (already built: no second build), unpacks it into a scratch root and runs what it
# installed. Usage: package_test.sh SOURCE_DIR BUILD_DIR WITH_CLIENT(0|1)
set -euo pipefail
src=$1
build=$2
with_client=$3
scratch=$(mktemp -d /tmp/skiff-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(skiff VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deb=$(SKIFF_PACKAGE_OUT="$scratch/out" "$src/scripts/package.sh" --from "$build" | tail -n1)
[ "$(basename "$deb")" = "skiff_${version}_$(dpkg --print-architecture).deb" ] || fail "package named $deb"

# Dependencies come from the libraries the programs link, not from a list kept by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libsystemd0 libyaml-cpp0.7 libboost-json1.81.0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/default/skiff "$scratch/control/conffiles" || fail "/etc/default/skiff is no conffile"

root="$scratch/root"
dpkg -x "$deb" "$root"
expect=(usr/sbin/skiffd lib/systemd/system/skiffd.service etc/default/skiff usr/share/man/man8/skiffd.8.gz
        var/backups/skiff)
[ "$with_client" = 1 ] && expect+=(usr/bin/skiff usr/share/man/man1/skiff.1.gz)
for f in "${expect[@]}"; do [ -e "$root/$f" ] || fail "$f not in the package"; done
# Every setting is there, commented: the file changes nothing until someone edits it.
for setting in FILE_DESTINATION PORT LISTEN_ADDRESS LXD_CONF LXD_DIR HTTPS_PROXY NO_PROXY; do
  grep -q "^#$setting=" "$root/etc/default/skiff" || fail "$setting not in /etc/default/skiff"
done
if grep -v '^#' "$root/etc/default/skiff" | grep -q '='; then fail "a setting is not commented"; fi
cmp -s "$root/lib/systemd/system/skiffd.service" "$src/packaging/skiffd.service" || fail "unit differs"
man -l "$root/usr/share/man/man8/skiffd.8.gz" >/dev/null 2>"$scratch/man.err" || fail "man page"
[ ! -s "$scratch/man.err" ] || fail "man page warnings: $(cat "$scratch/man.err")"

# The programs as installed, with nothing configured.
[ "$(env -i "$root/usr/sbin/skiffd" --version)" = "skiffd $version" ] || fail "skiffd --version"
if [ "$with_client" = 1 ]; then
  env -i "$root/usr/bin/skiff" --version | grep -q "$version" || fail "skiff --version"
fi
echo "ok: $deb"
