#!/usr/bin/env bash
# Installs what cross-building replybot.exe and testing it under Wine need
# (Debian): the mingw-w64 compiler with POSIX threads, zlib for mingw, Wine,
# and dpkg-dev for fetching the source packages of the other libraries.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Without --no-install-recommends Wine pulls in ~110 packages (mesa,
# gstreamer) that a console program never uses.
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  wine64 wine libgnutls30 dpkg-dev \
  cmake make perl pkg-config ca-certificates libgtest-dev
