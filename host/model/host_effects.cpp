// The host's effects on the figures, read from the detail report, and
// their warnings.
#include "model/host_effects.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "model/run_report.h"

namespace kcli {

// Each entry of the report is matched to a row by its label, and each figure is type-checked on
// its own, so one malformed field costs only that field and not the rest of the entry.
HostEffects host_effects_of(const nlohmann::ordered_json& j, const std::vector<Row>* rows) {
  HostEffects e;
  // Declared outside the choice below so that `plan` can refer to it until the function returns;
  // it stays empty when the caller gave rows.
  const std::vector<Row> seed = rows == nullptr ? seed_rows() : std::vector<Row>();
  const std::vector<Row>& plan = rows == nullptr ? seed : *rows;
  // The row matched last, handed to the next lookup so that the search knows how far the entries
  // have come; an entry that matches no row leaves it unchanged.
  int at = -1;
  // The key has to be checked first: on a const JSON object, operator[] with a missing key is
  // undefined behaviour.
  if (!j.is_object() || !j.contains("tests") || !j["tests"].is_array()) return e;
  for (const nlohmann::ordered_json& t : j["tests"]) {
    if (!t.is_object() || !t.contains("test") || !t["test"].is_string()) continue;
    const int i = row_of_label(plan, ~0u, t["test"].get<std::string>(), at);
    if (i < 0) continue;
    at = i;
    if (t.contains("cpus") && t["cpus"].is_number_integer()) e.cpus[i] = t["cpus"].get<int>();
    if (t.contains("shared_device") && t["shared_device"].is_boolean()) {
      e.shared_device[i] = t["shared_device"].get<bool>();
    }
    const auto non_negative = [&t](const char* key) {
      return t.contains(key) && t[key].is_number() && t[key].get<double>() >= 0.0;
    };
    // A negative or fractional count fails the unsigned test and reads as 0, where a plain get
    // would convert it to a wrong number.
    const auto count = [&t](const char* key) -> uint64_t {
      return t.contains(key) && t[key].is_number_unsigned() ? t[key].get<uint64_t>() : 0;
    };
    if (non_negative("effective_cpus")) e.effective_cpus[i] = t["effective_cpus"].get<double>();
    if (non_negative("throttled_ms")) e.throttled_ms[i] = t["throttled_ms"].get<double>();
    e.quota_periods[i] = count("quota_periods");
    e.throttled_periods[i] = count("throttled_periods");
  }
  return e;
}

std::vector<std::string> host_warnings(const HostEffects& effects, uint32_t measured,
                                       int online_cpus, const std::vector<Row>* rows) {
  std::vector<std::string> out;
  const std::vector<Row> seed = rows == nullptr ? seed_rows() : std::vector<Row>();
  const std::vector<Row>& plan = rows == nullptr ? seed : *rows;
  for (int i = 0; i < static_cast<int>(plan.size()) && i < kMaxTests; ++i) {
    if ((measured & (1u << i)) == 0) continue;
    const Row& row = plan[static_cast<size_t>(i)];
    const std::string label = row_label(row);
    const int workers = row.in_flight * row.threads;
    const int cpus = effects.cpus[i];
    // With 32 workers, 1 allowed CPU and 8 online this warns; with 8 allowed of 8 online it does
    // not, as affinity then takes nothing away. A cpus of 0 means not reported.
    if (cpus > 0 && cpus < workers && cpus < online_cpus) {
      out.push_back(label + " ran its " +
                    std::to_string(workers) + " workers on " + std::to_string(cpus) +
                    (cpus == 1 ? " CPU" : " CPUs") +
                    ": the host's CPU affinity limits the figures");
    }
    if (effects.throttled_periods[i] > 0) {
      // The larger of the two keeps the sentence consistent when quota_periods was unreadable: 0
      // began and 37 throttled gives "37 of 37".
      const uint64_t periods = std::max(effects.quota_periods[i], effects.throttled_periods[i]);
      out.push_back(label + " was throttled by a CPU quota in " +
                    std::to_string(effects.throttled_periods[i]) + " of " +
                    std::to_string(periods) + " periods (effective CPUs " +
                    fixed(effects.effective_cpus[i], 2) + ", " +
                    fixed(effects.throttled_ms[i] / 1000.0, 1) +
                    " s held back across CPUs): the quota limits the figures");
    }
    if (effects.shared_device[i]) {
      out.push_back(label +
                    " ran while another session of the library used the same device: its "
                    "figures are shared");
    }
  }
  return out;
}

}  // namespace kcli
