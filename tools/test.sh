#!/usr/bin/env bash
# Sets everything up and runs the checks.
#
#   bash tools/test.sh           The full check, the one CI runs (.ci/run):
#                                a Release build (with the benchmarks), a
#                                Debug build under the address/undefined-
#                                behaviour sanitizers and a build under the
#                                thread sanitizer, each with the whole
#                                suite; the deployment files
#                                (tools/check-deploy.sh); the Debian
#                                package (lintian, contents, the rating of
#                                its service's sandbox, install); each fuzz
#                                target for FUZZ_SECONDS (20) seconds; and,
#                                beside them all, the Windows stage:
#                                replybot.exe and the unit suite
#                                cross-built and run under Wine, and the
#                                whole-program suites against replybot.exe
#                                (tools/windows/test.sh). Every build treats
#                                warnings as errors. The suites run in the
#                                background beside the next builds; every
#                                stage's duration is printed at the end.
#   bash tools/test.sh --quick   The normal build in build/ (the folder
#                                tools/build.sh uses) and its whole suite: a
#                                few minutes. Warnings stay warnings here.
#
# SKIP_SETUP=1 skips installing the Debian packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}

quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h | --help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
# A process and everything it started.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
summary() {
  local status=$? i job
  # A check that stops early leaves nothing running behind it.
  if [ "$status" != 0 ]; then
    for job in $(jobs -p); do kill_tree "$job"; done
  fi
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
  ${build_cmd:-} cmake --build "$dir" -j"$jobs"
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
  [ "$quick" = 1 ] || bash tools/windows/setup.sh >/dev/null
fi

if [ "$quick" = 1 ]; then
  build build RelWithDebInfo
  suite build
  echo "quick check passed (the full check, as CI runs it: bash tools/test.sh)"
  exit 0
fi

# No thread_local in the code that the Windows build compiles: mingw-w64's
# emulated TLS frees a thread's storage before that thread's thread_local
# destructors run, so each one would work on freed memory.
if found=$(grep -rn --include='*.cpp' --include='*.h' -w thread_local src tests); then
  echo "thread_local is not safe in the Windows build (see tools/test.sh):"
  echo "$found"
  exit 1
fi

# The Kubernetes manifest, the template unit and the example fleet: a
# second, before anything is built.
step "deployment files"
bash tools/check-deploy.sh

werror=-DREPLYBOT_WERROR=ON
logs=$root/build-check-logs
rm -rf "$logs"
mkdir -p "$logs"

# Background jobs: each runs a command with its output in $logs/<name>.log
# and its duration and exit status in <name>.log.status, so that the check
# can stop early when one has failed and print each one's output at the end.
bg_names=()
bg_job() {  # name, a job to wait for first ("" for none), command...
  local name=$1 after=$2
  shift 2
  (
    while [ -n "$after" ] && kill -0 "$after" 2>/dev/null; do sleep 1; done
    begin=$(date +%s)
    status=0
    "$@" >"$logs/$name.log" 2>&1 || status=$?
    echo "$(($(date +%s) - begin)) $status" >"$logs/$name.log.status"
  ) &
  bg_last=$!
  bg_names+=("$name")
}
# Stops the check early when a background job that has ended failed.
check_bg() {
  local name
  for name in "${bg_names[@]}"; do
    if [ -f "$logs/$name.log.status" ] && [ "$(cut -d' ' -f2 "$logs/$name.log.status")" != 0 ]; then
      cat "$logs/$name.log"
      echo "$name failed in the background"
      exit 1
    fi
  done
}
# Prints a finished background job's output and counts its time as a stage
# of its own; fails when the job did.
report_bg() {  # name, title
  local seconds status
  printf '\n==== %s\n' "$2"
  cat "$logs/$1.log"
  read -r seconds status <"$logs/$1.log.status" || { seconds=0 status=1; }
  stage_names+=("$2 (in the background)") stage_seconds+=("$seconds")
  [ "$status" = 0 ]
}

# The suites run in the background, one after another, each as soon as its
# build is done, while the next builds go on beside them at a lower
# priority: a suite mostly waits (on its servers, timers and the program),
# which leaves the cores to the builds.
run_suite() {  # folder, extra ctest args...
  local dir=$1
  shift
  cd "$dir" && ctest --output-on-failure -j"$jobs" "$@"
}
last_suite=""
suite_folders=()
suite_bg() {  # folder, extra ctest args...
  echo "(the tests of $1 start once the suite before them is done: $logs/$1.log)"
  bg_job "$1" "$last_suite" run_suite "$@"
  last_suite=$bg_last
  suite_folders+=("$1")
}
# Waits for every suite and reports each one.
collect_suites() {
  local dir failed=0
  step "waiting for the suites"
  wait "$last_suite" || true
  for dir in "${suite_folders[@]}"; do report_bg "$dir" "test $dir" || failed=1; done
  [ "$failed" = 0 ] || { echo "a suite failed"; exit 1; }
}
nice_build() { nice -n 10 "$@"; }

# Three builds cover every build type and check: each builds everything
# (the program, every test, and in the first the benchmarks) and runs the
# whole suite.
# - build-ci: Release, as the package is built, so it is also the
#   package's build;
# - build-debug: Debug under the address and undefined-behaviour
#   sanitizers, each file compiled on its own, as a user's build does
#   (so a file that compiles only beside another is found);
# - build-tsan: RelWithDebInfo under the thread sanitizer.
# build-ci and build-tsan compile in unity mode (several files at once,
# about half the time); build-tsan makes line tables only (-g1), enough for
# the sanitizer's stack traces, and optimises less (-O1): it compiles
# faster, and its slower threads meet races that quicker ones miss (at -O1
# the HTTP/1.1 burst against a server that closes each connection after its
# answer lost posts in every run until the client's resend took a
# connection of its own; at -O2 it never did).
unity=-DCMAKE_UNITY_BUILD=ON

# The Windows stage goes on beside everything else. Its cross-build (the
# libraries, then replybot.exe and the unit tests) is the longest chain of
# the check and much of it runs on one core (the libraries' configure
# scripts), so it starts first, at the same priority as the first Linux
# build, which takes the other core; its tests (the unit suite under Wine,
# then the whole-program suites against replybot.exe, whose drivers come
# from build-ci) start once both it and build-ci are done.
step "Windows cross-build, in the background (its output: $logs/windows-build.log)"
bg_job windows-build "" env REPLYBOT_WINDOWS_BUILD_ONLY=1 SKIP_SETUP=1 bash tools/windows/test.sh
windows_build_job=$bg_last

build build-ci Release $werror $unity -DREPLYBOT_BENCH=ON
suite_bg build-ci

step "Windows tests, in the background (their output: $logs/windows.log)"
windows_tests() {
  read -r _ status <"$logs/windows-build.log.status" 2>/dev/null || status=1
  [ "$status" = 0 ] || { echo "not run: the Windows cross-build failed"; return 1; }
  SKIP_SETUP=1 REPLYBOT_LINUX_BUILD=build-ci bash tools/windows/test.sh
}
bg_job windows "$windows_build_job" windows_tests
windows_job=$bg_last

check_bg
build_cmd=nice_build build build-debug Debug $werror -DREPLYBOT_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 suite_bg build-debug
check_bg
build_cmd=nice_build build build-tsan RelWithDebInfo $werror $unity -DREPLYBOT_SANITIZE=thread \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 suite_bg build-tsan

# The Debian package, made from the Release build: lintian, its contents,
# the rating of its service's sandbox (2.0 or below), and an install,
# upgrade and purge on a private copy of the system.
check_bg
step "Debian package"
deb=$(BUILD_DIR="$root/build-ci" bash tools/build-deb.sh)
bash tools/check-deb.sh "$deb"

# Each fuzz target runs on one core, two at a time.
check_bg
step "fuzz (${fuzz_seconds}s per target, two at a time)"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo $werror $unity \
  -DREPLYBOT_FUZZ=ON -DREPLYBOT_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
# One target on its corpus (a copy); prints its last line, or its last 40
# lines and fails when it found something.
fuzz_one() {
  local target=$1 name area work
  name=$(basename "$target")
  area=$(basename "$(dirname "$target")")
  work=$(mktemp -d)
  cp -r "fuzz/$area/corpus/." "$work/" 2>/dev/null || true
  if ! nice -n 5 "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    printf '%s failed:\n%s\n' "$name" "$(tail -n 40 "$work.log")"
    return 1
  fi
  printf '%s: %s\n' "$name" "$(tail -n 1 "$work.log")"
}
export -f fuzz_one
export fuzz_seconds
if ! find build-fuzz/fuzz -type f -name '*_fuzz' -perm -u+x | sort | xargs -P 2 -I{} bash -c 'fuzz_one "$1"' _ {}; then
  echo "fuzzing found a failure"
  exit 1
fi

collect_suites
step "waiting for the Windows stage"
wait "$windows_job" || true
report_bg windows-build "Windows cross-build" || { echo "the Windows cross-build failed"; exit 1; }
report_bg windows "Windows tests" || { echo "the Windows tests failed"; exit 1; }
echo "all checks passed"
