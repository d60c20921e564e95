// The buffer kind of each sequential test, read from the detail report.
#include "model/buffers.h"

#include <nlohmann/json.hpp>

#include "model/plan.h"

namespace kcli {

// value() throws when a key is present with another type; parse_detail calls this inside its try
// block and turns that into an error.
uint32_t scattered_buffers_of(const nlohmann::ordered_json& report, const std::vector<Row>* rows) {
  if (!report.is_object() || !report.contains("tests") || !report["tests"].is_array()) return 0;
  const std::vector<Row> seed = rows == nullptr ? seed_rows() : std::vector<Row>();
  const std::vector<Row>& plan = rows == nullptr ? seed : *rows;
  uint32_t bits = 0;
  int at = -1;
  for (const nlohmann::ordered_json& t : report["tests"]) {
    if (!t.is_object()) continue;
    const int i = row_of_label(plan, ~0u, t.value("test", ""), at);
    if (i < 0) continue;
    // Moved on before the done and buffer checks, so a test skipped there is still the last match
    // handed to row_of_label.
    at = i;
    if (t.value("done", 0) != 1 || t.value("buffer", "") != "pages") continue;
    if (!plan[static_cast<size_t>(i)].random) bits |= 1u << i;
  }
  return bits;
}

}  // namespace kcli
