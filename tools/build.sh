#!/usr/bin/env bash
# Builds the program into build/ (build/replybot). Deployment settings may be
# passed through, e.g. tools/build.sh -DBotID=123456789012345678
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target replybot
