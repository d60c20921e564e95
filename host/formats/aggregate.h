// The aggregate of hosts that ran one schedule, as merge shows it: a table
// per format (text, markdown, JSON) and, for the page, the hosts' series
// stacked over time with the window in which all of them ran.
#ifndef KESTRUM_HOST_FORMATS_AGGREGATE_H_
#define KESTRUM_HOST_FORMATS_AGGREGATE_H_

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "formats/html.h"
#include "model/error.h"
#include "model/schedule.h"

namespace kcli {

// What merge found for documents of one schedule.
struct ScheduleMerge {
  Schedule schedule;
  std::vector<std::string> labels;  // each row's label, indexed like the tests
  std::vector<ScheduleHost> hosts;  // in the order the documents were given
  std::vector<TestAggregate> tests;  // aggregate_schedule(hosts)
};

// The aggregate of documents of one schedule, in the order given: each
// test by its label, in the order the labels first appear. nullopt when no
// document has a schedule, and when they are not all of one schedule (the
// same start and slot), for which a warning in `warnings` says why. Every
// host whose clock may be off by more than a tenth of the slot, or is not
// synchronised, gets a warning too.
std::optional<ScheduleMerge> schedule_merge(const std::vector<ScheduleDocument>& docs,
                                            std::vector<std::string>* warnings);

// The aggregate section of merge's text report, from its heading to its
// last line, each ending with a newline; names made printable.
std::string aggregate_text(const ScheduleMerge& m);
// The same as markdown.
std::string aggregate_markdown(const ScheduleMerge& m);
// The "aggregate" object of the merged document: the schedule, then per
// test its window, figures, sums, spread, hosts' shares and the late and
// failed hosts.
nlohmann::ordered_json aggregate_json(const ScheduleMerge& m);

// The "aggregate" of a merged document read back, for the page: the
// figures as merge wrote them and each host's series. nullopt for a
// merged document without one. Fails, with one line that begins with
// `file`, for a field missing or of the wrong type, a figure no device
// gives or a time that is not a whole number of ns. Never throws.
Result<std::optional<ScheduleMerge>> aggregate_of(const nlohmann::json& merged,
                                                  const std::string& file);

// The page's section of the aggregate: the table of aggregate_text and a
// chart per test.
Html aggregate_section(const ScheduleMerge& m);

// One test's chart for the page: each host's MB/s over wall-clock time
// stacked on the hosts before it, the window shaded; empty Html when no
// host has a series of the test.
Html aggregate_chart(const ScheduleMerge& m, const TestAggregate& a);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_AGGREGATE_H_
