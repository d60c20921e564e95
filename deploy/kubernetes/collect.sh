#!/usr/bin/env bash
# Waits until the kestrum Job has no active pod, saves each pod's log and
# result document in OUT_DIR and prints the merged report:
#   deploy/kubernetes/collect.sh [JOB] [OUT_DIR]      (default: kestrum, kestrum-results)
# KUBECTL and KESTRUM name the commands (default kubectl, kestrum); kubectl's
# namespace and context are those of the current configuration (or set
# KUBECTL="kubectl -n bench"). A pod without a document (it failed before it
# could write one) is named on stderr; the others are merged all the same,
# and the exit status is 1 then.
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
missing=0
pods=$("${kubectl[@]}" get pods -l "job-name=$job" \
  -o 'jsonpath={range .items[*]}{.metadata.name}{"\n"}{end}')
for pod in $pods; do
  "${kubectl[@]}" logs "$pod" >"$out/$pod.log" 2>&1 || true
  # The document is one line; warnings on stderr share the log.
  if grep -m 1 '^{"schema":"kestrum-result/' "$out/$pod.log" >"$out/$pod.json"; then
    docs+=("$out/$pod.json")
  else
    rm -f "$out/$pod.json"
    echo "collect.sh: $pod wrote no result document (see $out/$pod.log)" >&2
    missing=1
  fi
done
if ((${#docs[@]} == 0)); then
  echo "collect.sh: no result document from job $job" >&2
  exit 1
fi
"$kestrum" merge "${docs[@]}" | tee "$out/merged.txt"
exit "$missing"
