#!/usr/bin/env bash
# Runs a test that starts the launcher in process, mount and network namespaces of its own. The
# launcher's single-instance rule counts every launcher it can see, and the testbed and the mail
# sink listen on fixed loopback ports: without these namespaces two test runs on one machine meet
# (a launcher of the other run counts as a second instance). Everything the test leaves running
# ends with it. Where no such namespaces can be had (not root), the test runs as it is.
#   own_namespaces.sh COMMAND [ARGS...]
# bash stays the namespace's first process, so orphans are reaped while the test runs.
if unshare --pid --fork --mount-proc --net --kill-child true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc --net --kill-child -- \
    bash -c 'ip link set lo up || exit 1; "$@"; rc=$?; exit $rc' own-namespaces "$@"
fi
echo "own_namespaces.sh: no namespaces of our own here: the test shares the machine's processes and ports" >&2
exec "$@"
