// A host of one sustained write: runs the single sequential write pass of
// SIZE_MB MiB in DIR through kestrum_start_plan and prints, as one line of
// JSON, the pass's series from the detail report ("mbps_over_time",
// "interval_lengths_ms", "bytes_written"), the host core's cliff of it
// ("cliff"), and "running_at_s": the CLOCK_MONOTONIC time at which the
// session was first seen running (the fill done, the pass begun), looked
// for every millisecond. sustained_test.py runs it on the throttled loop
// device.
//
//   sustained_probe DIR SIZE_MB
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrum.h"
#include "model/cliff.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sustained_probe DIR SIZE_MB\n");
    return 2;
  }
  const kestrum_row row{sizeof(kestrum_row), 0, 0, 1u << 20, 1, 1, 0};
  kestrum_plan plan{};
  plan.size = sizeof plan;
  plan.row_count = 1;
  plan.rows = &row;
  plan.file_size_mb = std::strtoull(argv[2], nullptr, 10);
  plan.data = KESTRUM_DATA_UNIQUE;
  const int32_t id = kestrum_start_plan(argv[1], &plan);
  if (id < 0) {
    fprintf(stderr, "sustained_probe: kestrum_start_plan gave %d\n", id);
    return 1;
  }
  double running_at_s = 0;
  int32_t state = kestrum_status(id);
  while (state >= 0 && state < KESTRUM_STATE_DONE) {
    if (state == KESTRUM_STATE_RUNNING && running_at_s == 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      running_at_s = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    usleep(1000);
    state = kestrum_status(id);
  }
  const nlohmann::json detail = nlohmann::json::parse(kestrum_detail(id), nullptr, false);
  kestrum_free(id);
  if (state != KESTRUM_STATE_DONE || !detail.is_object() || detail["tests"].size() != 1) {
    fprintf(stderr, "sustained_probe: the pass ended in state %d: %s\n", state,
            detail.dump().c_str());
    return 1;
  }
  const nlohmann::json& pass = detail["tests"][0];
  const auto mbps = pass["mbps_over_time"].get<std::vector<double>>();
  const auto lengths = pass["interval_lengths_ms"].get<std::vector<double>>();
  nlohmann::ordered_json out;
  out["mbps_over_time"] = mbps;
  out["interval_lengths_ms"] = lengths;
  out["bytes_written"] = pass["bytes_written"];
  out["running_at_s"] = running_at_s;
  out["cliff"] = kcli::cliff_json(kcli::find_cliff(mbps, lengths));
  printf("%s\n", out.dump().c_str());
  return 0;
}
