#!/bin/sh
# Makes the documents of this folder: five runs each of SEQ1M Q1T1 Read and
# RND4K Q1T1 Read on one loop-mounted ext4, twice as it is, then once with
# its reads throttled (blkio cgroup) to half of the first document's
# medians. Needs root; run it from the build directory's cli/ (KESTRUM=...).
# Usage: make.sh OUTDIR
set -eu
out=$(realpath "$1")
kestrum=${KESTRUM:-kestrum}
img=$(mktemp /dev/shm/compare-XXXXXX.img)
truncate -s 256M "$img"
mkfs.ext4 -q -F "$img"
loop=$(losetup -f --show "$img")
group=/sys/fs/cgroup/blkio/kestrum-compare
trap 'rmdir "$group" 2>/dev/null; losetup -d "$loop"; rm -f "$img"' EXIT
dev=$(cat "/sys/block/${loop#/dev/}/dev")
run() {  # run NAME [THROTTLE-COMMANDS]
  unshare --mount --propagation private sh -eu -c '
    mkdir -p /mnt/compare && mount "$1" /mnt/compare
    '"${2:-true}"'
    "$0" -s 64 -t 1 --mask 0x44 -n 5 --label "$2" --format json -o "$3" /mnt/compare
    umount /mnt/compare' "$kestrum" "$loop" "$1" "$out/$1.json"
}
run same-1
run same-2
median() {  # median FILE KEY FIELD
  python3 -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["summary"][sys.argv[2]][sys.argv[3]]["median"]))' "$@"
}
bps=$(( $(median "$out/same-1.json" seq1m-q1t1-read mbps) * 1000000 / 2 ))
iops=$(( $(median "$out/same-1.json" rnd4k-q1t1-read iops) / 2 ))
mkdir -p "$group"
echo "$dev $bps" > "$group/blkio.throttle.read_bps_device"
echo "$dev $iops" > "$group/blkio.throttle.read_iops_device"
run half "echo \$\$ > $group/cgroup.procs"
