#!/usr/bin/env bash
# Waits until the kestrum Job has no active pod, saves each pod's log and
# result document in OUT_DIR and prints the merged report:
#   deploy/kubernetes/collect.sh [JOB] [OUT_DIR]      (default: kestrum, kestrum-results)
# KUBECTL and KESTRUM name the commands (default kubectl, kestrum); kubectl's
# namespace and context are those of the current configuration (or set
# KUBECTL="kubectl -n bench"). A pod that did not succeed (kestrum exited
# non-zero: a failed run, whose document records the failure, or a failure
# before it could write one) and a pod without a document are named on
# stderr; every document there is gets saved and merged all the same, and the
# exit status is 1 then, so that a failed host never reads as success.
set -euo pipefail

job=${1:-kestrum}
out=${2:-kestrum-results}
read -r -a kubectl <<<"${KUBECTL:-kubectl}"
kestrum=${KESTRUM:-kestrum}
timeout=${KESTRUM_COLLECT_TIMEOUT:-3600}

deadline=$((SECONDS + timeout))
while :; do
  active=$("${kubectl[@]}" get job "$job" -o 'jsonpath={.status.active}')
  [[ -z $active || $active == 0 ]] && break
  if ((SECONDS > deadline)); then
    echo "collect.sh: job $job still has $active active pods after ${timeout}s" >&2
    exit 2
  fi
  sleep 5
done

mkdir -p "$out"
docs=()
failed=0
# One line per pod: its name and its phase. With restartPolicy Never a pod
# is Succeeded only when kestrum exited 0; Failed when the run failed (exit
# 1, with a document that says why) or never started (exit 2).
pods=$("${kubectl[@]}" get pods -l "job-name=$job" \
  -o 'jsonpath={range .items[*]}{.metadata.name}{"\t"}{.status.phase}{"\n"}{end}')
while IFS=$'\t' read -r pod phase; do
  [[ -n $pod ]] || continue
  "${kubectl[@]}" logs "$pod" >"$out/$pod.log" 2>&1 || true
  # The document is one line; warnings on stderr share the log.
  if grep -m 1 '^{"schema":"kestrum-result/' "$out/$pod.log" >"$out/$pod.json"; then
    docs+=("$out/$pod.json")
  else
    rm -f "$out/$pod.json"
    echo "collect.sh: $pod wrote no result document (see $out/$pod.log)" >&2
    failed=1
  fi
  if [[ $phase != Succeeded ]]; then
    echo "collect.sh: $pod ${phase:-has no phase}: its run did not succeed (see $out/$pod.log)" >&2
    failed=1
  fi
done <<<"$pods"
if ((${#docs[@]} == 0)); then
  echo "collect.sh: no result document from job $job" >&2
  exit 1
fi
# merge's own failure (a document it refuses) is the exit status then.
status=0
"$kestrum" merge "${docs[@]}" | tee "$out/merged.txt" || status=$?
((status != 0)) || status=$failed
exit "$status"
