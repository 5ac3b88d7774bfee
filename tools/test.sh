#!/usr/bin/env bash
# Sets everything up and runs every check: the test suite in a normal build,
# under the address/undefined-behaviour sanitizers and under the thread
# sanitizer, then each fuzz target for a bounded time, and last the Windows
# stage: replybot.exe and the unit suite cross-built and run under Wine, and
# the whole-program suites against replybot.exe (tools/windows/test.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

[ "${SKIP_SETUP:-0}" = 1 ] || bash tools/setup.sh

step() { printf '\n==== %s\n' "$*"; }

run_suite() {  # name, extra cmake args...
  local dir="build-$1"
  shift
  step "build $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  step "test $dir"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

run_suite ci -DREPLYBOT_BENCH=ON
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan -DREPLYBOT_SANITIZE=address
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite tsan -DREPLYBOT_SANITIZE=thread

# The Debian package, made from a Release build: lintian, its contents, and
# an install, upgrade and purge on a private copy of the system.
step "Debian package"
deb=$(bash tools/build-deb.sh)
bash tools/check-deb.sh "$deb"

step "fuzz (${fuzz_seconds}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREPLYBOT_FUZZ=ON -DREPLYBOT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
failed=0
for target in $(find build-fuzz/fuzz -type f -name '*_fuzz' -perm -u+x | sort); do
  name=$(basename "$target")
  area=$(basename "$(dirname "$target")")
  work=$(mktemp -d)
  cp -r "fuzz/$area/corpus/." "$work/" 2>/dev/null || true
  step "fuzz $name"
  if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    tail -n 40 "$work.log"
    failed=1
  else
    tail -n 1 "$work.log"
  fi
done
[ "$failed" = 0 ] || { echo "fuzzing found a failure"; exit 1; }

step "Windows"
REPLYBOT_LINUX_BUILD=build-ci bash tools/windows/test.sh
echo "all checks passed"
