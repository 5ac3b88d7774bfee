#!/usr/bin/env bash
# Cross-builds the libraries replybot.exe links statically, for
# x86_64-w64-mingw32: OpenSSL 3.0 and nghttp2 from Debian's own source
# packages (the same versions Linux links), and GoogleTest from Debian's
# /usr/src/googletest. zlib comes from libz-mingw-w64-dev.
#
# Everything goes into a cache folder outside the clone, keyed by the pinned
# versions and by this script's own text, so a second run only checks that
# the folder is complete. Prints nothing but progress on standard error and,
# as its last line on standard output, the prefix to pass to CMake
# (REPLYBOT_WIN_DEPS).
#
# Needs tools/windows/setup.sh first. Source packages need a deb-src entry:
# one is derived at run time from this machine's own apt sources.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
jobs=${JOBS:-$(nproc)}

# Versions the archive serves (Debian 12). When one has left the archive (a
# newer security update replaced it), the newest version of the same upstream
# release is taken instead and the log says so.
openssl_version=3.0.22-1~deb12u2
nghttp2_version=1.52.0-1+deb12u3

recipe=$(sha256sum "$0" | cut -c1-10)
key="openssl-${openssl_version}_nghttp2-${nghttp2_version}_${recipe}"
key=${key//\~/-}
cache=${REPLYBOT_DEPS_CACHE:-$HOME/.cache/replybot-mingw}
prefix="$cache/$key"

# Progress goes to the caller's standard error, also from inside a stage
# whose output goes to its log.
exec 3>&2
log() { printf '[windows deps] %s\n' "$*" >&3; }

if [ -f "$prefix/.complete" ]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
for tool in "$cc" "$cxx" cmake make perl dpkg-source; do
  command -v "$tool" >/dev/null || { log "missing $tool: run tools/windows/setup.sh first"; exit 1; }
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# A deb-src twin of every apt source of this release: the same entries with
# the type "deb" turned into "deb-src". Nothing about the mirrors is written
# into the project; they are read from the machine.
enable_deb_src() {
  local codename list
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  list=$(mktemp)
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      case "$f" in */replybot-deb-src.sources) continue ;; esac
      # deb822 paragraphs whose Types include "deb" and whose Suites name
      # this release.
      awk -v RS= -v ORS='\n\n' -v code="$codename" '
        /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ && $0 ~ ("(^|\n)Suites:[^\n]*" code) {
          sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      # One-line entries: "deb [options] URI suite components".
      sed -n "/^deb[[:space:]].*[[:space:]]${codename}[-[:space:]]/{s/^deb[[:space:]]/Types-one-line /;p}" "$f"
    done
  } >"$list"
  # Split the two formats into their own files.
  grep -v '^Types-one-line ' "$list" | $SUDO tee /etc/apt/sources.list.d/replybot-deb-src.sources >/dev/null
  grep '^Types-one-line ' "$list" | sed 's/^Types-one-line /deb-src /' |
    $SUDO tee /etc/apt/sources.list.d/replybot-deb-src.list >/dev/null || true
  rm -f "$list"
  $SUDO apt-get update -qq >&2
}

# Unpacks the source package pkg at version (or, when the archive no longer
# serves it, the newest version of the same upstream release) into dir/src.
# Falls back to the plain upstream tarball when the .dsc cannot be had.
fetch_source() {
  local pkg=$1 want=$2 dir=$3 upstream version served
  upstream=${want%-*}
  upstream=${upstream#*:}
  # Several suites may serve the same version.
  served=$(apt-cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -uV)
  version=$(grep -Fx "$want" <<<"$served" || true)
  if [ -z "$version" ]; then
    version=$(grep "^${upstream//./\\.}-" <<<"$served" | tail -n 1 || true)
    [ -n "$version" ] || { log "the archive serves no $pkg $upstream"; exit 1; }
    log "$pkg $want is no longer served; using $version"
  fi
  mkdir -p "$dir/dl"
  # apt downloads as its own user where it may write.
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$dir/dl"; fi
  if (cd "$dir/dl" && apt-get source -qq --download-only "$pkg=$version" >"$dir/apt.log" 2>&1); then
    # Unpacked with Debian's patches applied, as Linux's libraries are built.
    (cd "$dir/dl" && dpkg-source -x --no-check ./*.dsc "$dir/src")
  else
    log "$pkg $version: no .dsc ($(grep -m1 '^E:' "$dir/apt.log" || true)); using the upstream tarball"
    local uri name
    read -r uri name _ < <(apt-get source -qq --print-uris "$pkg=$version" | tr -d "'" |
      grep '\.orig\.tar\.' | head -n 1 || true) || true
    [ -n "${uri:-}" ] || { log "no upstream tarball for $pkg $version"; exit 1; }
    /usr/lib/apt/apt-helper download-file "$uri" "$dir/dl/$name"
    mkdir -p "$dir/src"
    tar -xf "$dir/dl/$name" -C "$dir/src" --strip-components=1
  fi
  echo "$version" >"$prefix/version-$pkg"
  log "$pkg $version"
}

# Each library marks its own completion, so a run that was stopped goes on
# from the first library it had not finished.
mkdir -p "$prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/replybot-mingw-XXXXXX")
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

build_openssl() {
  fetch_source openssl "$openssl_version" "$work/openssl"
  cd "$work/openssl/src"
  # no-autoload-config: the program never reads an openssl.cnf from the
  # machine; it behaves the same wherever it is unpacked.
  ./Configure mingw64 --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-autoload-config CC=gcc-posix CXX=g++-posix
  make -j"$jobs" build_libs
  make install_dev
}

build_nghttp2() {
  fetch_source nghttp2 "$nghttp2_version" "$work/nghttp2"
  # mingw-w64 has both clock_gettime (winpthreads) and GetTickCount64;
  # nghttp2 1.52's nghttp2_time.c then calls a fallback it compiled out, and
  # the library does not link. GetTickCount64 alone is the monotonic clock
  # Windows has anyway.
  cmake -S "$work/nghttp2/src" -B "$work/nghttp2/build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DREPLYBOT_WINE_EMULATOR=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DBUILD_TESTING=OFF -DHAVE_CLOCK_GETTIME=OFF
  cmake --build "$work/nghttp2/build" -j"$jobs"
  cmake --install "$work/nghttp2/build"
}

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DREPLYBOT_WINE_EMULATOR=OFF \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  cmake --build "$work/gtest" -j"$jobs"
  cmake --install "$work/gtest"
}

# Runs build_<name> with its output in a log, shown when it fails. (errexit
# is set inside the subshell, where no || around it can switch it off.)
stage() {
  local name=$1 rc
  [ -f "$prefix/.done-$name" ] && return 0
  log "$name"
  set +e
  (set -e; "build_$name") >"$work/$name.log" 2>&1
  rc=$?
  set -e
  if [ "$rc" != 0 ]; then
    tail -n 40 "$work/$name.log" >&2
    log "$name failed"
    exit 1
  fi
  touch "$prefix/.done-$name"
}

started=$(date +%s)
need_sources=0
for pkg in openssl nghttp2; do
  apt-cache showsrc "$pkg" 2>/dev/null | grep -q '^Version:' || need_sources=1
done
if [ "$need_sources" = 1 ]; then
  log "adding deb-src entries derived from this machine's apt sources"
  enable_deb_src
fi
stage openssl
stage nghttp2
stage gtest
touch "$prefix/.complete"
log "built in $(($(date +%s) - started)) s: $prefix"
echo "$prefix"
