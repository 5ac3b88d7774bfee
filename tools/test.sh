#!/usr/bin/env bash
# Sets everything up and runs the checks.
#
#   bash tools/test.sh           The full check, the one CI runs (.ci/run):
#                                the normal build (with the benchmarks) and
#                                its whole suite; Release and Debug builds and
#                                their unit tests; the whole suite under the
#                                address/undefined-behaviour sanitizers and
#                                under the thread sanitizer; the Debian
#                                package (lintian, contents, the rating of
#                                its service's sandbox, install); each fuzz
#                                target for FUZZ_SECONDS (30) seconds; last
#                                the Windows stage: replybot.exe and the
#                                unit suite cross-built and run under Wine,
#                                and the whole-program suites against
#                                replybot.exe (tools/windows/test.sh). Every
#                                build treats warnings as errors. About 60-70
#                                minutes on a fresh 2-core machine.
#   bash tools/test.sh --quick   The normal build in build/ (the folder
#                                tools/build.sh uses) and its whole suite: a
#                                few minutes. Warnings stay warnings here.
#
# SKIP_SETUP=1 skips installing the Debian packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "tools/test.sh: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done

started=$(date +%s)

# Each step's duration is kept and the list is printed when the check ends,
# whether it passed or not.
stage_names=() stage_seconds=() stage_name="" stage_start=$started
end_stage() {
  local now
  now=$(date +%s)
  [ -n "$stage_name" ] && { stage_names+=("$stage_name"); stage_seconds+=("$((now - stage_start))"); }
  stage_name="" stage_start=$now
}
summary() {
  local status=$? i
  end_stage
  printf '\n==== durations\n'
  for i in "${!stage_names[@]}"; do printf '%6d s  %s\n' "${stage_seconds[$i]}" "${stage_names[$i]}"; done
  printf '%6d s  in all\n' "$(($(date +%s) - started))"
  return "$status"
}
trap summary EXIT
step() {
  end_stage
  stage_name="$*"
  printf '\n==== %s (%d s into the check)\n' "$*" "$(($(date +%s) - started))"
}

build() {  # folder, build type, extra cmake args...
  local dir=$1 type=$2
  shift 2
  step "build $dir ($type)"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

suite() {  # folder, extra ctest args...
  local dir=$1
  shift
  step "test $dir $*"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

if [ "${SKIP_SETUP:-0}" != 1 ]; then
  step "setup"
  bash tools/setup.sh
fi

if [ "$quick" = 1 ]; then
  build build RelWithDebInfo
  suite build
  echo "quick check passed (the full check, as CI runs it: bash tools/test.sh)"
  exit 0
fi

werror=-DREPLYBOT_WERROR=ON
build build-ci RelWithDebInfo $werror -DREPLYBOT_BENCH=ON
suite build-ci
# Every build type a user may choose must build; the tests that start the
# whole program are left to the other builds, and are not built here.
for type in Release Debug; do
  dir="build-${type,,}"
  build "$dir" "$type" $werror -DREPLYBOT_PROGRAM_TESTS=OFF
  suite "$dir"
done
build build-asan RelWithDebInfo $werror -DREPLYBOT_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 suite build-asan
build build-tsan RelWithDebInfo $werror -DREPLYBOT_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 suite build-tsan

# The Debian package, made from a Release build: lintian, its contents, the
# rating of its service's sandbox (2.0 or below), and an install, upgrade
# and purge on a private copy of the system.
step "Debian package"
deb=$(bash tools/build-deb.sh)
bash tools/check-deb.sh "$deb"

# Each fuzz target runs on one core: the Windows stage's cross-build (the
# libraries, then replybot.exe and the unit tests) goes on beside it.
step "Windows cross-build, beside the fuzzing (its output: build-win-ahead/log)"
mkdir -p build-win-ahead
(REPLYBOT_WINDOWS_BUILD_ONLY=1 bash tools/windows/test.sh >build-win-ahead/log 2>&1) &
windows_build=$!

step "fuzz (${fuzz_seconds}s per target)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror \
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

if ! wait "$windows_build"; then
  tail -n 60 build-win-ahead/log
  echo "the Windows cross-build failed"
  exit 1
fi
step "Windows"
REPLYBOT_LINUX_BUILD=build-ci bash tools/windows/test.sh
echo "all checks passed"
