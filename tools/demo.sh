#!/bin/sh
# Try the bot without a Discord account: builds the program if needed, then
# runs it against the project's fake Discord on 127.0.0.1 and lets you chat
# with it in the terminal. Needs cmake, a C++20 compiler, openssl and
# python3-websockets; on a fresh machine it installs them first (tools/setup.sh).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
# On a fresh machine, install what the build and the fake need first.
if ! command -v cmake >/dev/null 2>&1 || ! command -v openssl >/dev/null 2>&1 || \
   ! /usr/bin/python3 -c 'import websockets.server' 2>/dev/null || \
   ! [ -f /usr/include/nghttp2/nghttp2.h ]; then
  bash "$root/tools/setup.sh"
fi
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DREPLYBOT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target replybot -j2 >/dev/null
if ! /usr/bin/python3 -c 'import websockets.server' 2>/dev/null; then
  echo "demo: /usr/bin/python3 needs the websockets package (python3-websockets)" >&2
  exit 1
fi
exec /usr/bin/python3 "$root/tools/demo.py" --replybot "$build/replybot"
