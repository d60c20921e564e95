// Names for sets of tests, and the settings sentence every output shows.
#include "model/plan.h"

#include <cstdio>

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

std::string seconds_text(uint32_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string settings_text(const RunPlan& plan, SettingsForm form) {
  const bool file = form == SettingsForm::header || form == SettingsForm::page ||
                    form == SettingsForm::fio;
  const std::string measured = std::to_string(plan.size_mb) + (file ? " MiB test file, " : " MiB, ") +
                               seconds_text(plan.duration_ms) + " s per test";
  const std::string runs = std::to_string(plan.runs) + (plan.runs == 1 ? " run" : " runs");
  const bool several = plan.runs > 1;
  switch (form) {
    case SettingsForm::banner:
      return measured + ", " + runs;
    case SettingsForm::header:
      return measured + ", " + std::to_string(count_tests(plan.mask)) + " of " +
             std::to_string(kTestCount) + " tests, " + runs +
             (several ? " (median; min-max below)" : "");
    case SettingsForm::page:
      return measured + ", " + runs + (several ? " (median; min\u2013max below it)" : "") + "; " +
             describe_tests(plan.mask);
    case SettingsForm::measure:
      return measured + ", " + describe_tests(plan.mask);
    case SettingsForm::merged:
      return measured + ", " + describe_tests(plan.mask) + ", " + runs;
    case SettingsForm::fio:
      return measured + "; " + describe_tests(plan.mask);
  }
  return measured;
}

}  // namespace kcli
