#!/usr/bin/env bash
# Builds the Debian package skiff_<version>_<arch>.deb: a Release build of the programs
# alone in build-package/ (or $SKIFF_PACKAGE_BUILD), packed by CPack's DEB generator with
# dependencies found by dpkg-shlibdeps. The .deb lands in $SKIFF_PACKAGE_OUT (default: the
# build folder); its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SKIFF_PACKAGE_BUILD:-build-package}
out=${SKIFF_PACKAGE_OUT:-$build}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKIFF_TESTS=OFF -DSKIFF_BENCH=OFF >/dev/null
cmake --build "$build" -j"${SKIFF_PACKAGE_JOBS:-$(nproc)}"
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/_cpack"
(cd "$build" && cpack -G DEB -B "$out/_cpack" >/dev/null)
deb=$(find "$out/_cpack" -maxdepth 1 -name 'skiff_*.deb' | head -n1)
[ -n "$deb" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
rm -rf "$out/_cpack"
echo "$out/$(basename "$deb")"
