// Whether a run's sequential 1 MiB tests moved their data from physically
// contiguous transfer buffers, as the library's detail report says, and
// the note the report carries when they did not.
#ifndef KESTRUM_HOST_MODEL_BUFFERS_H_
#define KESTRUM_HOST_MODEL_BUFFERS_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "model/plan.h"

namespace kcli {

// The bits (of `rows`, null: the seed's) of the measured sequential tests of the
// detail report `report` (as parse_detail parsed it) whose transfer
// buffers were on ordinary pages ("buffer": "pages"). A test without the
// key (a library that does not tell) is not counted; JSON that is not a
// detail report gives 0.
uint32_t scattered_buffers_of(const nlohmann::ordered_json& report,
                              const std::vector<Row>* rows = nullptr);

// Shown under the table when any run's 1 MiB test had scattered buffers.
inline constexpr const char* kScatteredBuffersNote =
    "transfer buffers not contiguous: sequential figures on some devices vary from run to run";

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_BUFFERS_H_
