#!/usr/bin/env bash
# Runs a Windows program under Wine in the prefix given:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# The prefix is made on first use. No debug output, no Mono or Gecko
# installer dialogs. exec keeps the process id, so a signal to this script's
# process reaches the program itself.
#
# The program runs with address-space randomisation off (setarch -R):
# Debian's wine64 comes without Wine's preloader, which would reserve the
# fixed addresses Windows programs expect; with randomisation on, about one
# start in 4,000 found one of them taken by a Linux mapping and ended at
# once with status 1 and no output ("failed to map the shared user data:
# c0000018", shown only with WINEDEBUG=err+all).
#
# Start a persistent wineserver for the prefix before many short runs
# (WINEPREFIX=PREFIX wineserver -p); without one each run waits ~2 s for
# Wine's background processes to let go of the output streams.
set -eu
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
exec setarch -R wine "$@"
