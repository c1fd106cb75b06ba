#!/bin/sh
# Runs a test command in a network namespace of its own, with only a loopback
# interface. Abstract Unix socket names (the X server's socket, a bus's) and
# ports are machine-wide otherwise: another test run
# or a host someone started on the same machine would take them.
# Usage: private_network.sh command [arguments...]
if unshare --user --map-root-user --net true 2>/dev/null; then
  exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
# No user namespaces here: at least the runs on this machine take turns.
echo "private_network.sh: no private network namespace; waiting for other runs of this test" >&2
exec flock "${TMPDIR:-/tmp}/corvala-private-network.lock" "$@"
