// Names for sets of tests.
#include "model/plan.h"

namespace kcli {

std::string describe_tests(uint32_t mask) {
  std::string out;
  auto add = [&out](const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  for (const PlanRow& r : kPlanRows) {
    if ((mask & r.mask) == r.mask) {
      add(r.name);
      continue;
    }
    for (const PlanTest& t : kPlan) {
      if ((mask & r.mask & t.bit) != 0) add(t.label);
    }
  }
  return out;
}

}  // namespace kcli
