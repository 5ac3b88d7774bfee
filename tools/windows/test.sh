#!/usr/bin/env bash
# CI stage for Windows: cross-builds replybot.exe and the whole unit suite
# with mingw-w64 and runs the suite under Wine; then runs the Linux
# whole-program suites (tests/entry, tests/e2e and the fault table of
# tests/reliability) with replybot.exe under Wine as the program.
#
# The whole-program drivers are Linux programs: they come from a Linux build
# that has them (REPLYBOT_LINUX_BUILD, by default build-ci of tools/test.sh),
# or are built here into build-win-drivers.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=$(nproc)
build=build-win-ci
prefix="$root/$build/wineprefix"
started=$(date +%s)

step() { printf '\n==== %s (%d s into the Windows stage)\n' "$*" "$(($(date +%s) - started))"; }

step "setup"
[ "${SKIP_SETUP:-0}" = 1 ] || bash tools/windows/setup.sh >/dev/null
deps=$(bash tools/windows/deps.sh | tail -n 1)

# One persistent wineserver for every Wine program of this stage (test
# discovery, the unit tests, the program under the whole-program tests).
# Without it each start waits ~2 s for Wine's helpers to let go of the
# output streams. Its own streams are closed so that it holds none of ours.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
step "Wine prefix"
setarch -R wine wineboot --init >/dev/null 2>&1

step "cross-build $build"
# Release, as tools/build-windows.sh builds the program, and in unity mode
# (several files compiled at once, about half the time; the files that
# include Windows's headers compile alone, see src/platform). Warnings are
# errors, as in the Linux builds.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DREPLYBOT_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DREPLYBOT_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"
# tools/test.sh builds ahead, beside its fuzzing, and tests afterwards.
[ "${REPLYBOT_WINDOWS_BUILD_ONLY:-0}" = 1 ] && exit 0

step "replybot.exe"
ls -l "$build/replybot.exe"
# Only system DLLs: nothing needs to be shipped beside the program.
imports=$(x86_64-w64-mingw32-objdump -p "$build/replybot.exe" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
echo "imports:" $imports
for dll in $imports; do
  case "$dll" in
    kernel32.dll | msvcrt.dll | ws2_32.dll | crypt32.dll | bcrypt.dll | advapi32.dll | user32.dll | \
      api-ms-win-*.dll) ;;
    *) echo "replybot.exe needs $dll, which Windows does not have"; exit 1 ;;
  esac
done

step "unit tests under Wine"
(cd "$build" && ctest --output-on-failure -j"$jobs")

step "whole-program tests: replybot.exe under Wine"
drivers=${REPLYBOT_LINUX_BUILD:-build-ci}
if [ ! -x "$drivers/tests/e2e/e2e_test" ] || [ ! -x "$drivers/tests/entry/entry_test" ] ||
   [ ! -x "$drivers/tests/reliability/reliability_test" ]; then
  drivers=build-win-drivers
  cmake -S . -B "$drivers" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$drivers" -j"$jobs" --target e2e_test entry_test reliability_test
fi
# The flood test (tests/reliability) measures the Linux program under load;
# it is not part of this stage.
REPLYBOT_PROGRAM="$root/$build/replybot.exe" \
  REPLYBOT_LAUNCHER="$root/tools/windows/wine-run.sh $prefix" \
  ctest --test-dir "$drivers" --output-on-failure -j"$jobs" -R '^(EntryTest|E2eTest|NotifyTest|ShardTest|Table/(Startup|Online)FaultTest)\.'

step "Windows stage passed"
