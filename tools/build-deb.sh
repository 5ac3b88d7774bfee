#!/usr/bin/env bash
# Builds the Debian package replybot_<version>_amd64.deb from a Release build
# and prints its path. Deployment settings may be passed through, e.g.
#   bash tools/build-deb.sh -DBotID=123456789012345678 -DContactPhone=+911234567890
# The build directory is $BUILD_DIR, by default build-release; a Release
# build already there is reused with its own settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}

if [ -f "$build/CMakeCache.txt" ]; then
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$type" = Release ] || { echo "build-deb: $build is a '$type' build, not Release" >&2; exit 1; }
  cmake "$build" "$@" >/dev/null
else
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_TESTS=OFF "$@" >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target replybot deb-files >/dev/null
rm -f "$build"/replybot_*.deb
if ! (cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1; then
  cat "$build/cpack.log" >&2
  exit 1
fi
ls "$build"/replybot_*_amd64.deb
