#!/usr/bin/env bash
# Checks the Debian package made by tools/build-deb.sh:
#   tools/check-deb.sh build-release/replybot_<version>_amd64.deb
# 1. lintian reports no error;
# 2. the package holds the program, the unit and its template for shard
#    ranges, their start condition, the settings template, the
#    documentation and the maintainer scripts, ships nothing in /etc, and
#    depends on adduser and on the package of every shared library the
#    program loads;
# 3. the service's sandbox: systemd-analyze security rates the unit's
#    exposure, and that of an instance of the template, at 2.0 or below;
# 4. the start condition skips the template's empty token only, and names
#    the unit it was given;
# 5. as root: dpkg installs, reinstalls, removes and purges it for real, in a
#    private mount namespace whose /etc, /usr and /var are copy-on-write
#    overlays, so that nothing reaches the machine's own system. No systemd
#    runs there, so the maintainer scripts take their no-systemd paths.
set -euo pipefail

fail() { echo "check-deb: $*" >&2; exit 1; }

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
fi
deb=$(realpath "${1:?usage: tools/check-deb.sh PACKAGE.deb}")
root=$(cd "$(dirname "$0")/.." && pwd)

# Runs in the private namespace, on the copy-on-write /etc, /usr and /var.
install_checks() {
  local cfg=/etc/replybot/config.json wants=/etc/systemd/system/multi-user.target.wants/replybot.service
  local template
  template=$(cat "$root/packaging/debian/config.json")
  ! getent passwd replybot >/dev/null || fail "the scratch system already has a user replybot"

  echo "-- install"
  dpkg -i --no-triggers "$deb" >/dev/null
  local entry uid shell
  entry=$(getent passwd replybot) || fail "postinst made no user replybot"
  uid=$(echo "$entry" | cut -d: -f3)
  shell=$(echo "$entry" | cut -d: -f7)
  [ "$uid" -lt 1000 ] || fail "replybot is not a system user (uid $uid)"
  [ "$shell" = /usr/sbin/nologin ] || fail "replybot has the login shell $shell"
  getent group replybot >/dev/null || fail "postinst made no group replybot"
  [ "$(stat -c '%U:%G %a' "$cfg")" = "root:replybot 640" ] ||
    fail "$cfg is $(stat -c '%U:%G %a' "$cfg"), not root:replybot 640"
  [ "$(cat "$cfg")" = "$template" ] || fail "$cfg is not the template"
  [ -L "$wants" ] || fail "the service was not enabled"
  systemd-analyze verify /usr/lib/systemd/system/replybot.service ||
    fail "systemd-analyze rejects the installed unit"
  # The template's instances are the administrator's to enable.
  ! compgen -G '/etc/systemd/system/*/replybot@*' >/dev/null ||
    fail "the package enabled an instance of replybot@.service: $(compgen -G '/etc/systemd/system/*/replybot@*')"
  systemd-analyze verify /usr/lib/systemd/system/replybot@0-3.service ||
    fail "systemd-analyze rejects an instance of the installed template"

  # The service's user reads the settings; others may not. A setting of the
  # wrong type makes the program say what it read and end with status 0,
  # without going online.
  printf '{"token": "abc", "botPrefix": 7}\n' >"$cfg"
  local out
  out=$(cd /etc/replybot && runuser -u replybot -- /usr/bin/replybot)
  case "$out" in "json: cannot unmarshal number"*) ;;
    *) fail "the program run as replybot said: $out" ;; esac
  out=$(cd /etc/replybot && runuser -u nobody -- /usr/bin/replybot)
  [ "$out" = "open config.json: Permission denied" ] || fail "the program run as nobody said: $out"
  (cd /etc/replybot && runuser -u replybot -- /usr/lib/replybot/has-token) ||
    fail "the start condition refuses a filled-in token"

  echo "-- upgrade keeps the settings"
  printf '{"token": "abc", "botPrefix": "?"}\n' >"$cfg"
  dpkg -i --no-triggers "$deb" >/dev/null
  [ "$(cat "$cfg")" = '{"token": "abc", "botPrefix": "?"}' ] || fail "reinstalling changed $cfg"
  [ "$(stat -c '%U:%G %a' "$cfg")" = "root:replybot 640" ] || fail "reinstalling changed the owner or mode of $cfg"

  echo "-- remove keeps the settings, purge deletes them"
  dpkg -r replybot >/dev/null
  [ ! -e /usr/bin/replybot ] || fail "remove left /usr/bin/replybot"
  [ -f "$cfg" ] || fail "remove deleted $cfg"
  dpkg -P replybot >/dev/null
  [ ! -e /etc/replybot ] || fail "purge left /etc/replybot"
  [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "purge left $wants"
  [ ! -L /etc/systemd/system/replybot.service ] || fail "purge left the unit masked"
  getent passwd replybot >/dev/null || fail "purge deleted the system user"

  echo "-- install again beside the existing user"
  dpkg -i --no-triggers "$deb" >/dev/null
  [ "$(cat "$cfg")" = "$template" ] || fail "reinstalling after a purge made no fresh $cfg"
}

if [ -n "${inside:-}" ]; then
  install_checks
  exit 0
fi

echo "-- lintian"
lintian --display-info --fail-on error "$deb" || fail "lintian reports errors"

echo "-- contents"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/replybot ./usr/lib/systemd/system/replybot.service \
    ./usr/lib/systemd/system/replybot@.service \
    ./usr/lib/replybot/has-token ./usr/share/replybot/config.json \
    ./usr/share/doc/replybot/README.Debian ./usr/share/doc/replybot/README.md.gz \
    ./usr/share/doc/replybot/copyright ./usr/share/doc/replybot/changelog.gz \
    ./usr/share/man/man1/replybot.1.gz; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
! grep -q '^\./etc/' <<<"$contents" || fail "the package ships files in /etc"
info=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" ||
    fail "the package has no executable $script"
done

echo "-- dependencies"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
needs() { tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF -- "$1" || fail "Depends lacks $1"; }
needs adduser
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/pkg"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for soname in $(objdump -p "$work/pkg/usr/bin/replybot" | awk '$1 == "NEEDED" {print $2}'); do
  owner=$(dpkg -S "$soname" 2>/dev/null |
    awk -F': ' -v tail="/$multiarch/$soname" \
      'substr($2, length($2) - length(tail) + 1) == tail {sub(/:.*/, "", $1); print $1; exit}')
  [ -n "$owner" ] || fail "no installed package holds $soname"
  needs "$owner"
done

echo "-- the service's sandbox"
# The exposure level runs from 0.0 to 10.0; --threshold counts in tenths.
# An instance of the template is found beside it in the same folder.
for unit in replybot.service replybot@0-3.service; do
  if ! rating=$(systemd-analyze security --offline=true --threshold=20 "$work/pkg/usr/lib/systemd/system/$unit" 2>&1); then
    grep -F '✗' <<<"$rating" || true
    fail "$unit is exposed above 2.0: $(tail -n 1 <<<"$rating")"
  fi
  tail -n 1 <<<"$rating"
done

echo "-- start condition"
condition="$root/packaging/debian/has-token"
while IFS='|' read -r name expected content; do
  mkdir -p "$work/cond"
  rm -f "$work/cond/config.json"
  [ "$content" = "<none>" ] || printf '%s\n' "$content" >"$work/cond/config.json"
  status=0
  (cd "$work/cond" && "$condition" 2>/dev/null) || status=$?
  [ "$status" = "$expected" ] || fail "start condition, $name: status $status, expected $expected"
done <<'EOF'
the package's template skips|1|{ "token": "", "botPrefix": "!" }
no blanks around the colon skips|1|{"token":"","botPrefix":"!"}
a filled-in token starts|0|{ "token": "abc.def", "botPrefix": "!" }
an empty prefix beside a token starts|0|{ "token": "abc", "botPrefix": "" }
a missing file is left to the program|0|<none>
EOF
# Its message names the unit to start: the instance it was given, else the
# single service.
printf '{ "token": "", "botPrefix": "!" }\n' >"$work/cond/config.json"
for unit in replybot@0-3.service ""; do
  said=$(cd "$work/cond" && "$condition" $unit 2>&1) || true
  grep -qE "systemctl start ${unit:-replybot}\$" <<<"$said" || fail "start condition given '$unit' said: $said"
done

if [ "$(id -u)" != 0 ]; then
  echo "-- install, upgrade, remove, purge: skipped (needs root)"
  exit 0
fi
echo "-- install, upgrade, remove, purge (private copy-on-write /etc, /usr, /var)"
for dir in etc usr var; do mkdir -p "$work/$dir/upper" "$work/$dir/work"; done
unshare --mount --propagation private bash -c '
  set -e
  for dir in etc usr var; do
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$1/$dir/upper,workdir=$1/$dir/work" "/$dir"
  done
  # An empty /run: no sign of a running systemd, no name-service cache.
  mount -t tmpfs tmpfs /run
  exec bash "$2" --inside "$3"
' _ "$work" "$0" "$deb"
echo "package checks passed"
