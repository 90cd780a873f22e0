#!/usr/bin/env bash
# Builds the Debian package skiff_<version>_<arch>.deb: a Release build of the programs
# alone in build-package/ (or $SKIFF_PACKAGE_BUILD), packed by CPack's DEB generator with
# dependencies found by dpkg-shlibdeps. The .deb lands in $SKIFF_PACKAGE_OUT (default: the
# build folder); its path is the last line printed.
# package.sh --from BUILD packs the programs of a build folder that is already built, as
# they are (the package test packs the test build so, instead of building Release again).
set -euo pipefail
from=
if [ "${1:-}" = --from ]; then
  from=$(cd "$2" && pwd)
fi
cd "$(dirname "$0")/.."

if [ -n "$from" ]; then
  build=$from
  [ -f "$build/CPackConfig.cmake" ] || { echo "package.sh: $build is no configured build folder" >&2; exit 1; }
else
  build=${SKIFF_PACKAGE_BUILD:-build-package}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSKIFF_TESTS=OFF -DSKIFF_BENCH=OFF >/dev/null
  cmake --build "$build" -j"${SKIFF_PACKAGE_JOBS:-$(nproc)}"
fi
out=${SKIFF_PACKAGE_OUT:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out/_cpack"
(cd "$build" && cpack -G DEB -B "$out/_cpack" >/dev/null)
deb=$(find "$out/_cpack" -maxdepth 1 -name 'skiff_*.deb' | head -n1)
[ -n "$deb" ] || { echo "package.sh: cpack made no package" >&2; exit 1; }
mv -f "$deb" "$out/"
rm -rf "$out/_cpack"
echo "$out/$(basename "$deb")"
