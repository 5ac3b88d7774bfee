#!/usr/bin/env bash
# Checks the files for running the bot's shards as several processes, in a
# second or two, offline and without a build:
#   bash tools/check-deploy.sh
# 1. tools/check-deploy.py: the Kubernetes manifest and the image's
#    Dockerfile (deploy/kubernetes/), the template unit
#    deploy/replybot@.service against deploy/replybot.service, and the
#    example fleet (deploy/fleet-example/); then the same checks on copies
#    with one thing broken, each of which must fail. Its docstring lists
#    what is checked and why.
# 2. systemd-analyze verify: the example fleet's instances of the template,
#    with the example's ordering drop-in, load without a complaint.
# 3. systemd-analyze security: an instance's sandbox rates 2.0 or below,
#    as the single service does (tools/check-deb.sh checks both units again
#    as the package installs them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fail() { echo "check-deploy: $*" >&2; exit 1; }

echo "-- the manifest, the image, the template and the example fleet"
python3 tools/check-deploy.py || fail "tools/check-deploy.py found the problems above"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The template and the example's drop-ins side by side, as in
# /usr/lib/systemd/system and /etc/systemd/system: systemd-analyze reads a
# unit's drop-ins from the folder its file is in.
cp deploy/replybot@.service "$work/"
cp -r deploy/fleet-example/*.service.d "$work/"
read -r -a instances <<<"$(python3 tools/check-deploy.py --instances)"
[ "${#instances[@]}" -ge 2 ] || fail "the example fleet has ${#instances[@]} instances: ${instances[*]}"

echo "-- systemd-analyze verify ${instances[*]}"
# The program and its start condition are not installed here, and
# systemd-analyze says so for each instance; any other line it prints (an
# unknown setting, a value it cannot parse, a drop-in it cannot read) is a
# problem. Installed, the package's own check verifies an instance in full.
said=$(cd "$work" && systemd-analyze verify --man=no "${instances[@]/#/$work/}" 2>&1) || true
missing='^replybot@[0-9-]+\.service: Command (/usr/bin/replybot|/usr/lib/replybot/has-token) is not executable: No such file or directory$'
if other=$(grep -Ev "$missing" <<<"$said" | grep .); then
  fail "systemd-analyze verify complains about the template or the example's drop-ins:"$'\n'"$other"
fi
echo "no complaint but the missing program"

echo "-- the sandbox of ${instances[0]}"
# The exposure level runs from 0.0 to 10.0; --threshold counts in tenths.
if ! rating=$(systemd-analyze security --offline=true --threshold=20 "$work/${instances[0]}" 2>&1); then
  grep -F '✗' <<<"$rating" || true
  fail "${instances[0]} is exposed above 2.0: $(tail -n 1 <<<"$rating")"
fi
tail -n 1 <<<"$rating"
echo "deployment checks passed"
