#!/usr/bin/env bash
# Installs what building, testing and running the bot need (Debian).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
# Building and checking the Debian package (tools/build-deb.sh, check-deb.sh).
$SUDO apt-get install -y --no-install-recommends dpkg-dev lintian systemd
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config ca-certificates openssl \
  libssl-dev zlib1g-dev libcurl4-openssl-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  clang-14 libclang-rt-14-dev \
  python3 python3-websockets python3-h2 tinyproxy microsocks unicode-data
