#!/usr/bin/env bash
# Runs a program as an unprivileged user with at most N threads, for the
# load runs' --launcher (root's own limit on processes is not enforced):
#
#   capped.sh USER N PROGRAM [ARGS...]
#
# The user's other processes count against N too, so use a user of its own
# (useradd --system --no-create-home replybot-bench). Its files need only be
# readable by that user.
set -eu
user=$1 limit=$2
shift 2
exec prlimit --nproc="$limit:$limit" setpriv --reuid="$user" --regid="$user" --clear-groups -- "$@"
