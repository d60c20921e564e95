// How one session that ran ended, as data: the library's reports of it and
// what the host saw while it polled (pauses, the device's witness). The run
// loop (run/) fills it; the warnings (model/run_findings.h) and the result
// document are made from it.
#ifndef KESTRUM_HOST_MODEL_OUTCOME_H_
#define KESTRUM_HOST_MODEL_OUTCOME_H_

#include <array>
#include <cstdint>
#include <string>

#include "model/host_effects.h"
#include "model/plan.h"
#include "model/run_report.h"
#include "model/served.h"

namespace kcli {

// How a session that ran ended, with the library's result report (also a
// partial one, or its error report in `failed`).
struct RunOutcome {
  enum Kind { done, cancelled, failed } kind = done;
  RunReport report;
  // The library's detail report of the run, as it wrote it.
  std::string detail;
  std::string where;   // cancelled: "while preparing the test file", "during ..."
  // Per measured test (indexed like the plan's rows), how long the process was
  // stopped or starved while it ran; its figures are low by that much.
  std::array<double, kMaxTests> paused_ms{};
  // Per measured test, whether the block device's counters saw its data.
  std::array<ServedFrom, kMaxTests> served{};
  // What the host did to the figures, from the detail report.
  HostEffects effects;
  // The measured 1 MiB tests whose transfer buffers were on ordinary pages.
  uint32_t scattered_buffers = 0;
};

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_OUTCOME_H_
