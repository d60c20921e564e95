#!/bin/bash
# A Slurm cluster on this one machine, for trying kestrum.sbatch without
# one: munged, slurmctld and one slurmd per node name, all in the
# foreground of background shells, with a private configuration, state and
# logs under DIR. Needs root and Debian's slurm-wlm and munge.
#
#   local-cluster.sh start DIR [NODES [CGROUP]]   NODES node names n1..nN
#                                                 (default 3); CGROUP a
#                                                 cgroup directory that the
#                                                 slurmds (and so their
#                                                 tasks) join
#   local-cluster.sh stop DIR
#
# start waits until every node is idle, then prints SLURM_CONF=DIR/slurm.conf
# for the caller to export; it exits 2 when a daemon cannot start (no
# slurm-wlm, no munge, ports taken), with the daemons' logs on stderr.
# The ports are chosen from DIR's name so that two clusters on one
# machine do not meet.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR [NODES [CGROUP]]" >&2; exit 64; }

stop() {
  local f
  for f in "$dir"/run/*.pid; do
    [ -e "$f" ] || continue
    kill "$(cat "$f")" 2>/dev/null || true
  done
  # Wait for each daemon to be gone, so that a next start finds the ports free.
  for f in "$dir"/run/*.pid; do
    [ -e "$f" ] || continue
    local pid
    pid=$(cat "$f")
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$f"
  done
}

fail() {
  echo "local-cluster: $*" >&2
  tail -n 20 "$dir"/log/* >&2 2>/dev/null || true
  stop
  exit 2
}

case "$cmd" in
  stop) stop; exit 0 ;;
  start) ;;
  *) echo "usage: $0 start|stop DIR [NODES [CGROUP]]" >&2; exit 64 ;;
esac

nodes=${3:-3}
cgroup=${4:-}
for tool in munged slurmctld slurmd sinfo; do
  command -v "$tool" >/dev/null || { echo "local-cluster: no $tool (apt-get install slurm-wlm munge)" >&2; exit 2; }
done
dir=$(realpath "$dir")
mkdir -p "$dir"/{munge,state,spool,log,run}
chmod 755 "$dir" "$dir/munge"

# Ports from a hash of DIR, in 20000..59999, one for slurmctld, one for
# each slurmd.
base=$(( 20000 + $(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 400 * 100 ))

[ -e "$dir/munge/munge.key" ] || {
  head -c 1024 /dev/urandom >"$dir/munge/munge.key"
  chmod 400 "$dir/munge/munge.key"
}

cat >"$dir/slurm.conf" <<CONF
ClusterName=kestrum
SlurmctldHost=localhost
SlurmctldPort=$base
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.pid.conf
SlurmdPidFile=$dir/run/slurmd-%n.pid.conf
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/linear
SchedulerType=sched/builtin
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
NodeName=n[1-$nodes] NodeHostname=localhost NodeAddr=127.0.0.1 Port=[$((base + 1))-$((base + nodes))] CPUs=1 RealMemory=1000 State=UNKNOWN
PartitionName=kestrum Nodes=n[1-$nodes] Default=YES MaxTime=INFINITE State=UP
CONF
export SLURM_CONF=$dir/slurm.conf

# Each daemon runs in the foreground of a background shell whose pid file
# is its own; `stop` ends exactly these.
daemon() {
  local name=$1
  shift
  (
    if [ -n "$cgroup" ]; then echo $BASHPID >"$cgroup/cgroup.procs"; fi
    exec "$@"
  ) >"$dir/log/$name.out" 2>&1 &
  echo $! >"$dir/run/$name.pid"
}

daemon munged munged --foreground --force --key-file="$dir/munge/munge.key" \
  --socket="$dir/munge/socket" --pid-file="$dir/run/munged.pid.own" \
  --log-file="$dir/log/munged.log" --seed-file="$dir/munge/seed"
for _ in $(seq 50); do [ -S "$dir/munge/socket" ] && break; sleep 0.1; done
[ -S "$dir/munge/socket" ] || fail "munged did not start"

daemon slurmctld slurmctld -D -i -f "$SLURM_CONF"
for _ in $(seq 100); do sinfo -h >/dev/null 2>&1 && break; sleep 0.1; done
sinfo -h >/dev/null 2>&1 || fail "slurmctld did not start"

for i in $(seq "$nodes"); do
  daemon "slurmd-n$i" slurmd -D -N "n$i" -f "$SLURM_CONF"
done
for _ in $(seq 150); do
  idle=$(sinfo -h -N -t idle -o '%N' 2>/dev/null | sort -u | wc -l)
  [ "$idle" -ge "$nodes" ] && break
  sleep 0.2
done
[ "$idle" -ge "$nodes" ] || fail "only $idle of $nodes nodes came up"
echo "SLURM_CONF=$SLURM_CONF"
