// Reports over many result documents: `kestrum merge` (a row per host and
// test, and a fleet summary per test) and `kestrum compare` (two documents
// side by side with a verdict per test). Both read documents that
// read_document has checked; nothing here touches the library. The merged
// document that merge writes (--format json) is read back here too, by
// the one reader every consumer of it uses.
#ifndef KESTRUM_HOST_FORMATS_FLEET_H_
#define KESTRUM_HOST_FORMATS_FLEET_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/error.h"
#include "model/histogram.h"
#include "model/plan.h"
#include "model/quantiles.h"
#include "formats/report.h"
#include "model/result_document.h"

namespace kcli {

// The merged document's layout is named by "schema": "kestrum-merge/N".
// merge writes N; the page reads documents up to it.
inline constexpr char kMergeSchemaPrefix[] = "kestrum-merge/";
inline constexpr int kMergeSchemaNumber = 1;

enum class TableFormat { text, json, csv, markdown };
std::optional<TableFormat> parse_table_format(std::string_view text);

// A host whose MB/s in a test is below this share of the fleet's median is
// flagged.
inline constexpr double kFlagBelowMedian = 0.8;

// One host (document) in one test.
struct HostRow {
  size_t doc = 0;  // index into the documents
  int test = 0;    // index into kPlan
  TestRecord record;
  bool flagged = false;  // MB/s more than 20% below the fleet's median
};

// One test over the fleet: figures over the hosts' medians, the hosts'
// histograms added.
struct FleetTest {
  int hosts = 0;  // documents that measured the test
  Stat mbps, iops, lat_us;
  Histogram histogram;  // empty unless some document had one
  int hosts_with_histogram = 0;
  std::vector<size_t> below;  // documents flagged, in argument order
};

struct MergeReport {
  std::vector<std::string> names;  // per document: its host name, made unique
  std::vector<HostRow> rows;       // by document, then test
  std::array<FleetTest, kTestCount> fleet;
  std::vector<std::string> warnings;  // settings or versions that differ
};

// The documents in the order given. A host name that several documents
// carry gets the file name added ("db1 (monday.json)").
MergeReport merge_documents(const std::vector<Document>& docs);

std::string render_merge(const std::vector<Document>& docs, const MergeReport& m,
                         TableFormat format, bool utf8);

// A merged document as it reads back: what render_merge's json wrote.
struct MergedDocument {
  struct Source {  // one result document that was merged
    std::string file, host, hostname, started_at;
    std::string error;  // its failed run's error text; empty: it ran
  };
  // One host in one test, and one test over the fleet: the medians, mins
  // and maxes as written, and the shown latency percentiles (indexed like
  // kQuantiles; empty without a histogram or for one not shown).
  struct Row {
    std::string host;
    int test = 0;  // index into kPlan
    int runs = 0;  // the n of every Stat
    Stat mbps, iops, lat_us;
    std::array<std::optional<double>, kQuantileCount> lat_pct_us;
    bool below = false;  // more than 20% below the fleet's median
  };
  struct Summary {
    int test = 0;
    int hosts = 0;
    Stat mbps, iops, lat_us;  // n is 1: figures over hosts, not runs
    std::array<std::optional<double>, kQuantileCount> lat_pct_us;
    std::vector<std::string> below;  // the hosts flagged, in merge order
  };
  std::vector<Source> documents;
  std::vector<Row> rows;
  std::vector<Summary> fleet;  // in plan order
  std::vector<std::string> warnings;
};

// Whether `j` is named a merged document: its "schema" is
// kMergeSchemaPrefix and a number, whatever number.
bool is_merged_document(const nlohmann::json& j);

// Reads what is_merged_document named one. Fails, with one line that
// begins with `file`: for a schema number newer than kMergeSchemaNumber
// (use a newer kestrum) or not one at all, a field missing or of the wrong
// type, an unknown test, a count of runs or hosts out of range, or a
// figure no device gives (check_figure). Never throws.
Result<MergedDocument> merged_document_of(const nlohmann::json& j, const std::string& file);

enum class CompareVerdict { faster, slower, within_noise };
const char* verdict_name(CompareVerdict v);

// A change within this share counts as noise when a side has one run.
inline constexpr double kSingleRunNoise = 0.05;

struct CompareRow {
  int test = 0;
  Stat base, now;  // MB/s; n == 0: not measured on that side
  double ratio = 0;  // now / base median MB/s; 0 unless both measured
  CompareVerdict verdict = CompareVerdict::within_noise;
};

struct CompareReport {
  std::vector<CompareRow> rows;  // tests measured on either side, in run order
  std::vector<std::string> warnings;
};

// Per test the MB/s of both sides. "within noise" when both sides have
// several runs and their min-max ranges overlap, or, when a side has one
// run, when the change is under 5%; otherwise faster or slower.
CompareReport compare_documents(const Document& base, const Document& now);

std::string render_compare(const Document& base, const Document& now, const CompareReport& c,
                           TableFormat format, bool utf8);

// True when a test measured on both sides is slower by more than `pct`
// percent (verdict "slower" and NEW/BASE below 1 - pct/100).
bool slower_by_more_than(const CompareReport& c, double pct);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_FLEET_H_
