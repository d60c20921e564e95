#!/bin/sh
# Makes the documents of this folder: short runs of other profiles than
# the default, on a 256 MiB tmpfs, two tests of each (one run, 1 s a test).
# Run it from anywhere with the command to use (KESTRUM=...).
# Usage: make.sh OUTDIR
set -eu
out=$(realpath "$1")
kestrum=${KESTRUM:-kestrum}
dir=$(mktemp -d /dev/shm/plans-XXXXXX)
trap 'rm -rf "$dir"' EXIT
run() {  # run NAME OPTION...
  name=$1
  shift
  "$kestrum" -s 64 -t 1 -q --label "$name" --format json -o "$out/$name.json" "$@" "$dir"
}
run flash-a --profile flash --tests seq128k-q32t1-read,rnd4k-q1t1-read
run flash-b --profile flash --tests seq128k-q32t1-read,rnd4k-q1t1-read
run mix-a --profile mix --tests seq1m-q1t1-read,rnd4k-q1t1-mix70
run mix-b --profile mix --tests seq1m-q1t1-read,rnd4k-q1t1-mix70
