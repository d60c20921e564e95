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
#include "formats/aggregate.h"
#include "formats/report.h"
#include "model/result_document.h"

namespace kcli {

// The merged document's layout is named by "schema": "kestrum-merge/N".
// merge writes N; the page reads documents from 1 up to it. /2 names a
// test by its fleet_key, whatever row it is, gives a document's settings
// its plan's "rows" where they are not the seed's eight (its "mask"
// selects among them) and a mix's row its "read_side" and "write_side";
// /1 knew only the seed's eight tests.
inline constexpr char kMergeSchemaPrefix[] = "kestrum-merge/";
inline constexpr int kMergeSchemaNumber = 2;

enum class TableFormat { text, json, csv, markdown };
std::optional<TableFormat> parse_table_format(std::string_view text);

// A host whose MB/s in a test is below this share of the fleet's median is
// flagged.
inline constexpr double kFlagBelowMedian = 0.8;
// Hosts are flagged only in a test that this many hosts or more count
// towards: the median of two hosts is their mean, and a host 20% below the
// mean of itself and one other is only 33% below the other, whichever of
// the two is the odd one.
inline constexpr int kFlagMinHosts = 3;

// Whether `a` and `b` are one test across documents: the same pattern,
// direction or mix and pass. The time a row ran is a setting, as the
// plan's time per test is: documents that differ in it are compared, with
// the settings' warning.
bool same_test(const Row& a, const Row& b);

// A test's name in the merged and the compared document: its row_key
// ("seq128k-q32t1-read", "rnd4k-q1t1-mix70"), with "-pass" for the write
// pass over the whole file, so that no two tests of a merge share one.
std::string fleet_key(const Row& r);
// The test a fleet_key or a label ("SEQ1M Q8T1 Read") names; fails for a
// name that is not exactly one test within the library's limits.
Result<Row> row_of_fleet_key(std::string_view key);

// One host (document) in one test.
struct HostRow {
  size_t doc = 0;  // index into the documents
  int test = 0;    // index into MergeReport::tests
  TestRecord record;
  bool flagged = false;  // MB/s more than 20% below the fleet's median
  // Whether the host counts towards the test's fleet figures: a host on a
  // memory file system does not when a host on storage measured the test.
  bool in_median = true;
};

// One test over the fleet: figures over the medians of the hosts that
// count (HostRow::in_median), their histograms added.
struct FleetTest {
  int hosts = 0;  // documents that measured the test and count
  Stat mbps, iops, lat_us;
  Histogram histogram;  // empty unless some document had one
  int hosts_with_histogram = 0;
  std::vector<size_t> below;     // documents flagged, in argument order
  std::vector<size_t> left_out;  // on memory, not counted, in argument order
  bool judged = false;           // hosts >= kFlagMinHosts: `below` means something
};

struct MergeReport {
  std::vector<std::string> names;  // per document: its host name, made unique
  // Every test any document's plan holds (selected or not), in order of
  // first appearance: the documents in argument order, each in its plan's
  // order. A document's /1 plan is the seed's eight tests.
  std::vector<Row> tests;
  std::vector<HostRow> rows;  // by document, then in its plan's order
  std::vector<FleetTest> fleet;  // indexed like tests
  std::vector<std::string> warnings;  // settings, tests or versions that differ
  // Documents of one schedule: their aggregate, which text, markdown and
  // json show after the fleet summary (schedule_merge).
  std::optional<ScheduleMerge> aggregate;
};

// The documents in the order given, whatever tests each ran: a test that
// some hosts measured shows for those, and its fleet figures are over
// them; documents of other tests get a warning that names them. A host
// name that several documents
// carry gets the file name added ("db1 (monday.json)"). In each test a
// host on a memory file system is left out of the fleet's figures when a
// host on storage measured the test too, and a warning names it, unless
// `count_memory`; hosts are flagged only where kFlagMinHosts or more count.
MergeReport merge_documents(const std::vector<Document>& docs, bool count_memory = false);

// What the fleet summary says instead of flags in a test that too few
// hosts count towards: "none judged: 2 hosts, 3 needed".
std::string not_judged_text(int hosts);

std::string render_merge(const std::vector<Document>& docs, const MergeReport& m,
                         TableFormat format, bool utf8);

// A merged document as it reads back: what render_merge's json wrote.
struct MergedDocument {
  struct Source {  // one result document that was merged
    std::string file, host, hostname, started_at;
    std::string error;  // its failed run's error text; empty: it ran
    // What the host measured: its target and settings. A document merged
    // before merge kept them reads with an empty dir and a plan of zeros;
    // one merged before merge kept its rows reads with the seed's eight.
    std::string dir, fs_type;
    bool memory = false;
    std::string device;  // the block device's name; empty: none
    RunPlan plan{0, 0, 0, 0};
    // The engine and the test data, once result documents carry them;
    // empty: the one engine and data there are today.
    std::string engine, data;
  };
  // One host in one test, and one test over the fleet: the medians, mins
  // and maxes as written, and the shown latency percentiles (indexed like
  // kQuantiles; empty without a histogram or for one not shown).
  struct Row {
    std::string host;
    int test = 0;  // index into MergedDocument::tests
    int runs = 0;  // the n of every Stat
    Stat mbps, iops, lat_us;
    // A mix: its read and its write side, [0] MB/s, [1] IOPS, [2] mean
    // latency (n 0: not a mix, or merged before merge kept them).
    std::array<Stat, 3> read_side, write_side;
    std::array<std::optional<double>, kQuantileCount> lat_pct_us;
    bool below = false;  // more than 20% below the fleet's median
    bool in_median = true;  // counted towards the fleet's figures
  };
  struct Summary {
    int test = 0;  // index into MergedDocument::tests
    int hosts = 0;  // the hosts counted
    Stat mbps, iops, lat_us;  // n is 1: figures over hosts, not runs
    std::array<std::optional<double>, kQuantileCount> lat_pct_us;
    std::vector<std::string> below;     // the hosts flagged, in merge order
    std::vector<std::string> left_out;  // the memory hosts not counted
    bool judged = true;  // false: too few hosts to flag any
  };
  int schema = kMergeSchemaNumber;  // the N of its "kestrum-merge/N"
  std::vector<Source> documents;
  // The tests of the documents' plans in order of first appearance (as
  // MergeReport::tests), then any other that a row or summary names.
  std::vector<kcli::Row> tests;
  std::vector<Row> rows;
  std::vector<Summary> fleet;  // in the order of tests
  std::vector<std::string> warnings;
  std::optional<ScheduleMerge> aggregate;  // documents of one schedule
};

// Whether `j` is named a merged document: its "schema" is
// kMergeSchemaPrefix and a number, whatever number.
bool is_merged_document(const nlohmann::json& j);

// Reads what is_merged_document named one, of any schema number from 1 to
// kMergeSchemaNumber. Fails, with one line that
// begins with `file`: for a schema number newer than kMergeSchemaNumber
// (use a newer kestrum) or not one at all, a field missing or of the wrong
// type, an unknown test, a count of runs or hosts out of range, or a
// figure no device gives (check_figure). Never throws.
Result<MergedDocument> merged_document_of(const nlohmann::json& j, const std::string& file);

enum class CompareVerdict { faster, slower, within_noise };
const char* verdict_name(CompareVerdict v);

// A change within this share counts as noise when a side has one run.
inline constexpr double kSingleRunNoise = 0.05;

// With this many runs on each side or more, a test's verdict comes from a
// rank test over the runs' MB/s; below it, from the rules above, which
// cannot tell a real change from a noisy machine.
inline constexpr int kTestedRuns = 3;
// The rank test's two-sided level: a change is "faster" or "slower" when
// its p is at most this. Three runs a side can never reach it (their
// smallest p is 0.1), four can only when every run of one side beats every
// run of the other, five tolerate one run out of order.
inline constexpr double kSignificance = 0.05;

// The two-sided p of the Mann-Whitney U test that `a` and `b` come from
// one distribution: exact (the count of rank orders as extreme, ties as
// half, rounded towards the larger p) up to 20 values a side, the normal
// approximation with the tie and continuity corrections above. 1 when a
// side is empty.
double rank_test_p(const std::vector<double>& a, const std::vector<double>& b);

struct CompareRow {
  Row test;  // the test, as BASE's plan (else NEW's) holds it
  Stat base, now;  // MB/s; n == 0: not measured on that side
  double ratio = 0;  // now / base median MB/s; 0 unless both measured
  CompareVerdict verdict = CompareVerdict::within_noise;
  // The rank test's p when both sides have kTestedRuns runs or more;
  // nullopt: the verdict is the untested rule's.
  std::optional<double> p;
  // The p99 latency in microseconds of the runs' histograms added;
  // nullopt on a side without a histogram of the test.
  std::optional<double> base_p99_us, now_p99_us;
};

// What a row's verdict column says: its verdict_name, or "only in NEW",
// "only in BASE" for a test measured on one side.
std::string row_verdict(const CompareRow& r);

struct CompareReport {
  // Tests measured on either side: BASE's in its run order, then those
  // only NEW's plan holds, in NEW's.
  std::vector<CompareRow> rows;
  // How the targets differ (directory, file system, memory or not,
  // device, settings), one sentence each; --strict refuses on any.
  std::vector<std::string> differences;
  // What the report says beside the table: the differences first, then
  // other versions and untested verdicts.
  std::vector<std::string> warnings;
  // Whether some test was measured on both sides.
  bool shares_a_test() const;
};

// Per test the MB/s of both sides and its verdict: with kTestedRuns runs
// or more on each side, "faster" or "slower" when rank_test_p is at most
// kSignificance, else "within noise"; with fewer, "within noise" when both
// sides have two runs or more and their min-max ranges overlap, or, when a
// side has one run, when the change is under 5%; otherwise faster or
// slower, and a warning says that such a verdict is untested.
CompareReport compare_documents(const Document& base, const Document& now);

// The test data of `d` as the reports name it, with why it matters: the
// sentence merge and compare warn with when documents' data differ.
inline constexpr const char kOtherDataWarning[] =
    "figures made with other test data are not comparable: a device that compresses or "
    "deduplicates stores unique, repeating and zero data at different speeds";

std::string render_compare(const Document& base, const Document& now, const CompareReport& c,
                           TableFormat format, bool utf8);

// The tests that the MB/s gate fails on, one sentence each ("RND4K Q1T1
// Read: NEW/BASE 0.512, slower (p = 0.008)"), in run order: a test
// measured on both sides whose verdict is "slower" and NEW/BASE is below
// 1 - pct/100.
std::vector<std::string> slower_tests(const CompareReport& c, double pct);
// Whether slower_tests names any.
bool slower_by_more_than(const CompareReport& c, double pct);

// The same for the p99 gate: a test with a histogram on both sides whose
// NEW p99 is above BASE's times 1 + pct/100. It judges no significance:
// the histograms hold every transfer of every run, not one figure a run.
std::vector<std::string> p99_slower_tests(const CompareReport& c, double pct);
// The tests measured on both sides that the p99 gate cannot judge, for
// want of a histogram on a side: "SEQ1M Q1T1 Read (none in BASE)".
std::vector<std::string> p99_not_judged(const CompareReport& c);

}  // namespace kcli

#endif  // KESTRUM_HOST_FORMATS_FLEET_H_
