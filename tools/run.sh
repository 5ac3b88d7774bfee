#!/usr/bin/env bash
# Sets everything up, builds the bot and runs it in the current folder, which
# must hold config.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
bash "$root/tools/build.sh"
exec "$root/build/replybot"
