// The host's effects on the figures, read from the detail report, and
// their warnings.
#include "host_effects.h"

#include <nlohmann/json.hpp>

namespace kcli {

// Turns the detail report into CPU counts and shared-device flags per test, indexed like kPlan,
// which host_warnings then puts into words. Parsing throws nothing: malformed text gives a
// discarded value, which is not an object, so the defaults come back.
HostEffects parse_host_effects(const std::string& detail) {
  HostEffects e;
  const nlohmann::json j = nlohmann::json::parse(detail, nullptr, false);
  if (!j.is_object() || !j.contains("tests") || !j["tests"].is_array()) return e;
  for (const nlohmann::json& t : j["tests"]) {
    if (!t.is_object() || !t.contains("test") || !t["test"].is_string()) continue;
    const int i = plan_index(t["test"].get<std::string>());
    if (i < 0) continue;
    if (t.contains("cpus") && t["cpus"].is_number_integer()) e.cpus[i] = t["cpus"].get<int>();
    if (t.contains("shared_device") && t["shared_device"].is_boolean()) {
      e.shared_device[i] = t["shared_device"].get<bool>();
    }
  }
  return e;
}

std::vector<std::string> host_warnings(const HostEffects& effects, uint32_t measured,
                                       int online_cpus) {
  std::vector<std::string> out;
  for (int i = 0; i < kTestCount; ++i) {
    if ((measured & kPlan[i].bit) == 0) continue;
    const int cpus = effects.cpus[i];
    // Warns only where the host has more CPUs than the test got: 8 workers on 2 of 16 online CPUs
    // warn, but on 4 of 4 they do not, since 4 < 4 fails.
    if (cpus > 0 && cpus < kPlan[i].threads && cpus < online_cpus) {
      out.push_back(std::string(kPlan[i].label) + " ran its " +
                    std::to_string(kPlan[i].threads) + " workers on " + std::to_string(cpus) +
                    (cpus == 1 ? " CPU" : " CPUs") +
                    ": the host's CPU affinity limits the figures");
    }
    // Separate from the CPU check, so one test can add both warnings.
    if (effects.shared_device[i]) {
      out.push_back(std::string(kPlan[i].label) +
                    " ran while another session of the library used the same device: its "
                    "figures are shared");
    }
  }
  return out;
}

}  // namespace kcli
