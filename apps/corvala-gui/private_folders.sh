#!/bin/sh
# Runs a test command with empty /tmp and /run/user of its own, in a mount
# namespace. corvala-gui keeps its single-instance lock in one of them,
# whatever the environment says, so the lock is machine-wide otherwise: another
# run of a test, or the host this user runs, would hold it.
# Usage: private_folders.sh command [arguments...]
mounts='mount -t tmpfs -o mode=1777 tmpfs /tmp && { [ ! -d /run/user ] || mount -t tmpfs -o mode=755 tmpfs /run/user; }'
if unshare --mount true 2>/dev/null; then
  exec unshare --mount sh -c "$mounts"' && exec "$@"' sh "$@"
fi
# No mount namespace here: at least the runs on this machine take turns.
echo "private_folders.sh: no private /tmp; waiting for other runs of the corvala-gui tests" >&2
exec flock "/tmp/corvala-gui-tests.$(id -u).lock" "$@"
