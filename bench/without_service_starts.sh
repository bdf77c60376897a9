#!/usr/bin/env bash
# Runs a command (a package install) with a Debian policy file in place that
# lets no package start its service, and leaves the system's own policy as it
# was.
#
#   bench/without_service_starts.sh POLICY_FILE COMMAND [ARGUMENT...]
#
# POLICY_FILE is /usr/sbin/policy-rc.d for the system. A policy file that is
# already there (container images ship one) is used as it is and never
# changed; a file that this script creates is removed again on every way out,
# a failed or interrupted command included. Exits with the command's status.
set -euo pipefail
policy=$1
shift

created=
removeCreated() {
  if [ -n "$created" ]; then rm -f "$policy"; fi
}
# bash runs the EXIT trap on an ending by signal too.
trap removeCreated EXIT

if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  # noclobber: a file that appears meanwhile is not ours to overwrite.
  if (set -C && printf '#!/bin/sh\nexit 101\n' >"$policy") 2>/dev/null; then
    created=1
    chmod 755 "$policy"
  fi
fi
"$@"
