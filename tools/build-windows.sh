#!/usr/bin/env bash
# Builds replybot.exe for 64-bit Windows on this Debian machine: installs
# the mingw-w64 toolchain and Wine, cross-builds the libraries once (cached
# outside the clone, see tools/windows/deps.sh) and builds the program into
# build-win/replybot.exe: one file, statically linked, no DLLs beside it.
# Deployment settings pass through as on Linux, e.g.
#   bash tools/build-windows.sh -DBotID=123456789012345678 -DContactPhone=+911234567890
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ "${SKIP_SETUP:-0}" = 1 ] || bash "$root/tools/windows/setup.sh"
deps=$(bash "$root/tools/windows/deps.sh" | tail -n 1)
cmake -S "$root" -B "$root/build-win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DREPLYBOT_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_TESTS=OFF "$@" >/dev/null
cmake --build "$root/build-win" -j"$(nproc)" --target replybot
echo "built $root/build-win/replybot.exe"
