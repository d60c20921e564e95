#!/bin/sh
# Runs limit_host (the first argument) with one session of 32 workers in a
# cgroup of its own whose pids.max leaves room for the host, the driver and
# a few workers only: the session must fail with EAGAIN, the errno of a
# thread that cannot be created, not as an I/O error. Skips (77) without
# root or a pids controller; removes its cgroup whatever the outcome.
host=$1
if [ "$(id -u)" != 0 ]; then echo "skipped: needs root"; exit 77; fi
if [ -d /sys/fs/cgroup/pids ]; then
  root=/sys/fs/cgroup/pids
elif grep -qw pids /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
  root=/sys/fs/cgroup
else
  echo "skipped: no pids controller"
  exit 77
fi
cg=$root/kestrum-thread-limit-$$
mkdir "$cg" || { echo "skipped: cannot create a cgroup in $root"; exit 77; }
echo 12 > "$cg/pids.max"
sh -c 'echo $$ > "$1/cgroup.procs" && exec "$2" /dev/shm 1 refused' sh "$cg" "$host"
rc=$?
rmdir "$cg"
exit $rc
