#!/usr/bin/env bash
# Installs what building, testing and running the bot need (Debian). Only
# packages that are missing are installed, and the package lists are updated
# only then: with everything present this changes nothing and needs neither
# the network nor a package mirror, so that starting again (tools/run.sh)
# works offline.
set -euo pipefail

packages=(
  # Building and checking the Debian package (tools/build-deb.sh,
  # check-deb.sh) and its service's sandbox (systemd-analyze); the
  # Kubernetes manifest's check (tools/check-deploy.sh) reads YAML.
  dpkg-dev lintian systemd python3-yaml
  # Building the bot.
  build-essential cmake pkg-config ca-certificates openssl
  libssl-dev zlib1g-dev libnghttp2-dev
  # Tests, benchmarks, fuzzing, and the peers the tests start.
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-websockets python3-h2 tinyproxy microsocks unicode-data
  # A production HTTP/2 server in front of the REST tests' own.
  nginx-light
)

# "ii " is installed and configured; anything else (absent, half installed,
# removed with its settings kept) is installed again. dpkg-query fails for
# packages it has never heard of, and still lists the others.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  grep -qxF -- "$package ii " <<<"$installed" || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}" >&2
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
