// The result document of a plan's runs as the run loop gave them: every
// host that runs a plan (the command line, a window) builds it here, the
// same way, and renders every format from it.
#ifndef KESTRUM_HOST_RUN_RUNS_DOCUMENT_H_
#define KESTRUM_HOST_RUN_RUNS_DOCUMENT_H_

#include <ctime>
#include <string>

#include "model/error.h"
#include "model/plan.h"
#include "model/result_document.h"
#include "model/storage_info.h"
#include "run/run_loop.h"

namespace kcli {

// What the host adds to the document: its own version, the name the user
// gave the host (empty: the host name), whether the percentiles table was
// asked for, and when the runs began and ended.
struct DocumentMeta {
  std::string host_version;
  std::string label;
  bool latency = false;
  std::time_t started = 0;
  std::time_t finished = 0;
};

// The document of `runs` of `plan` on `storage` (the precheck's): the
// machine probed now, the block device's sysfs facts, every run that gave
// a report, the findings' warnings, outcome and notes. Fails as
// build_document does.
Result<ResultDocument> runs_document(const RunPlan& plan, const Storage& storage,
                                     const Runs& runs, const DocumentMeta& meta);

}  // namespace kcli

#endif  // KESTRUM_HOST_RUN_RUNS_DOCUMENT_H_
