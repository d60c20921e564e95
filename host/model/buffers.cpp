// The buffer kind of each sequential test, read from the detail report.
#include "model/buffers.h"

#include <nlohmann/json.hpp>

#include "model/plan.h"

namespace kcli {

uint32_t scattered_buffers_of(const nlohmann::ordered_json& report) {
  if (!report.is_object() || !report.contains("tests") || !report["tests"].is_array()) return 0;
  uint32_t bits = 0;
  for (const nlohmann::ordered_json& t : report["tests"]) {
    if (!t.is_object() || t.value("done", 0) != 1 || t.value("buffer", "") != "pages") continue;
    const int i = plan_index(t.value("test", ""));
    if (i >= 0 && !kPlan[i].random) bits |= kPlan[i].bit;
  }
  return bits;
}

}  // namespace kcli
