#!/bin/bash
# Many clients of one shared file system at once: one kestrum task per
# node, all on one schedule (test i of every node in the same slot of
# wall-clock time), then the merge of their documents, whose aggregate
# adds the nodes' figures over the time they all ran.
#
#   KESTRUM_DIR=/shared/scratch sbatch -N 4 deploy/slurm/kestrum.sbatch
#
# Settings, from the environment (sbatch passes it on):
#   KESTRUM_DIR       the directory to measure, the same path on every node
#                     (required); each node works in a subdirectory of it
#                     named after its label, so the test files never meet
#   KESTRUM           the kestrum command (default: kestrum on the PATH)
#   KESTRUM_SIZE      test file size per node, as -s takes it (1024)
#   KESTRUM_TIME      seconds per test (5)
#   KESTRUM_TESTS     the tests, as --tests takes them (all)
#   KESTRUM_SLOT      the slot of one test, as --slot takes it
#                     (KESTRUM_TIME + 2 seconds)
#   KESTRUM_START_AT  when the first test starts, RFC 3339 (default: now
#                     plus KESTRUM_MARGIN seconds, chosen here once for
#                     every node; the margin must cover the fill, 60)
#   KESTRUM_RESULTS   where the documents go (kestrum-results.JOBID in the
#                     submission directory): NODE.json per node, and
#                     merged.txt and merged.json
#   KESTRUM_ARGS      further kestrum options, split on spaces
# The job fails when a node's run failed; the other nodes' documents are
# merged all the same.
#SBATCH --job-name=kestrum
#SBATCH --ntasks-per-node=1
#SBATCH --output=kestrum-%j.out
set -uo pipefail

: "${KESTRUM_DIR:?set KESTRUM_DIR to the shared directory to measure}"
export KESTRUM=${KESTRUM:-kestrum}
export KESTRUM_DIR
export KESTRUM_SIZE=${KESTRUM_SIZE:-1024}
export KESTRUM_TIME=${KESTRUM_TIME:-5}
export KESTRUM_TESTS=${KESTRUM_TESTS:-all}
export KESTRUM_SLOT=${KESTRUM_SLOT:-$((KESTRUM_TIME + 2))s}
# One instant for every node, fixed before any task starts: a relative
# "+60s" given to each task would be 60 s from each task's own start.
export KESTRUM_START_AT=${KESTRUM_START_AT:-$(date -u -d "+${KESTRUM_MARGIN:-60} seconds" +%Y-%m-%dT%H:%M:%SZ)}
export KESTRUM_RESULTS=${KESTRUM_RESULTS:-${SLURM_SUBMIT_DIR:-$PWD}/kestrum-results.${SLURM_JOB_ID:-0}}
export KESTRUM_ARGS=${KESTRUM_ARGS:-}
mkdir -p "$KESTRUM_RESULTS/hosts" || exit 1

echo "kestrum: ${SLURM_JOB_NUM_NODES:-?} nodes, first test at $KESTRUM_START_AT, slot $KESTRUM_SLOT"
echo "kestrum: results in $KESTRUM_RESULTS"

# One task per node; each is a host of the fleet, labelled with its node
# name. A failed task leaves the others running.
srun --ntasks-per-node=1 --kill-on-bad-exit=0 bash -c '
  name=${SLURMD_NODENAME:-$(hostname)}
  # shellcheck disable=SC2086
  exec "$KESTRUM" -q --format json -o "$KESTRUM_RESULTS/hosts/$name.json" --label "$name" \
    --start-at "$KESTRUM_START_AT" --slot "$KESTRUM_SLOT" -s "$KESTRUM_SIZE" \
    -t "$KESTRUM_TIME" --tests "$KESTRUM_TESTS" $KESTRUM_ARGS -- "$KESTRUM_DIR"'
status=$?

shopt -s nullglob
documents=("$KESTRUM_RESULTS"/hosts/*.json)
if [ ${#documents[@]} -eq 0 ]; then
  echo "kestrum: no node gave a result document" >&2
  exit 1
fi
"$KESTRUM" merge "${documents[@]}" >"$KESTRUM_RESULTS/merged.txt" || status=1
"$KESTRUM" merge --format json "${documents[@]}" >"$KESTRUM_RESULTS/merged.json" || status=1
cat "$KESTRUM_RESULTS/merged.txt"
exit "$status"
