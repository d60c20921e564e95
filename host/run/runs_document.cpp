// The result document of a plan's runs.
#include "run/runs_document.h"

#include "kestrum.h"
#include "run/clock.h"
#include "run/storage.h"

namespace kcli {

// Gathers everything the report needs into one DocumentInput and leaves the rest to
// build_document, whose result or error is returned unchanged. The host and clock are read here,
// after the runs, not when they started.
Result<ResultDocument> runs_document(const RunPlan& plan, const Storage& storage,
                                     const Runs& runs, const DocumentMeta& meta) {
  DocumentInput in;
  in.cli_version = meta.host_version;
  in.lib_version = kestrum_version();
  in.name = meta.label;
  in.host = probe_host();
  in.storage = storage;
  // describe_storage leaves the major at 0 unless sysfs described the device.
  if (storage.dev_major != 0) {
    in.device = block_device_info(storage.dev_major, storage.dev_minor, "/sys");
  }
  in.plan = plan;
  if (plan.start_at_ns > 0) in.clock = read_clock_sync();
  in.started_at = rfc3339_utc(meta.started);
  in.finished_at = rfc3339_utc(meta.finished);
  // `served` is read by the same index, so it needs an entry for each report.
  for (size_t i = 0; i < runs.reports.size(); ++i) {
    in.records.push_back({runs.reports[i], runs.served[i]});
  }
  const RunFindings& f = runs.findings;
  in.warnings = f.warnings;
  if (!f.outcome.empty()) in.warnings.push_back(f.outcome);
  in.outcome = f.outcome;
  in.notes = f.notes;
  in.latency = meta.latency;
  return build_document(in);
}

}  // namespace kcli
