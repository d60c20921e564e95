// What the host did to a run's figures, as the library's detail report
// tells it: per test, the CPUs its workers were allowed to run on and
// whether another session of the library shared its device; and the
// warnings that say so under the table.
#ifndef KESTRUM_HOST_MODEL_HOST_EFFECTS_H_
#define KESTRUM_HOST_MODEL_HOST_EFFECTS_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/plan.h"

namespace kcli {

// Indexed like the plan's rows (the seed's eight unless given). cpus 0: not reported (a test that did not start, or
// a kernel that did not say). effective_cpus: the fewer of cpus and a CPU
// quota's CPUs, 0 when not reported. The quota's throttling over the test:
// the periods that began, those in which it held the workers back, and the
// time they were held back summed over CPUs; all 0 when not reported.
struct HostEffects {
  std::array<int, kMaxTests> cpus{};
  std::array<bool, kMaxTests> shared_device{};
  std::array<double, kMaxTests> effective_cpus{};
  std::array<uint64_t, kMaxTests> quota_periods{};
  std::array<uint64_t, kMaxTests> throttled_periods{};
  std::array<double, kMaxTests> throttled_ms{};
};

// Reads the effects from the detail report that parse_detail parsed;
// whatever is missing or unreadable stays at its default, so the report
// never fails a run.
HostEffects host_effects_of(const nlohmann::ordered_json& detail,
                            const std::vector<Row>* rows = nullptr);

// One warning per test in `measured` (bits of `rows`, null: the seed's) whose workers had fewer
// CPUs than there are workers and than the machine has online, so that the
// affinity, not the machine, held them ("RND4K Q32T1 Read ran its 32
// workers on 1 CPU: the host's CPU affinity limits the figures"), per
// such test that a CPU quota held back ("RND4K Q32T1 Read was throttled by
// a CPU quota in 37 of 37 periods (effective CPUs 0.10, 48.0 s held back
// across CPUs): the quota limits the figures"), and per such test that
// shared its device with another session, in plan order.
std::vector<std::string> host_warnings(const HostEffects& effects, uint32_t measured,
                                       int online_cpus, const std::vector<Row>* rows = nullptr);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_HOST_EFFECTS_H_
