// The result document that `kestrum --format json` writes and that every
// format, merge and compare read: one JSON object that says which program
// measured what, where and when, holds the library's reports of every run
// unchanged in content, and sums them up per test. A run builds it once in
// memory (ResultDocument); `kestrum report` reads the same from a file.
//
// Its layout is named by "schema": "kestrum-result/N". Fields added keep N;
// a field renamed, removed or given another meaning raises it, and a reader
// refuses a number it does not know.
#ifndef KESTRUM_HOST_MODEL_RESULT_DOCUMENT_H_
#define KESTRUM_HOST_MODEL_RESULT_DOCUMENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/error.h"
#include "model/schedule.h"
#include "model/histogram.h"
#include "model/plan.h"
#include "model/run_report.h"
#include "model/served.h"
#include "model/storage_info.h"

namespace kcli {

inline constexpr char kDocumentSchemaPrefix[] = "kestrum-result/";
// The newest layout this CLI writes and reads. A run of the seed's eight
// tests with the seed's data is written in /1, which older readers read;
// any other plan in /2, whose settings carry the rows, the data, the pause
// and the profile.
inline constexpr int kDocumentSchemaNumber = 2;
inline constexpr int kSeedDocumentSchemaNumber = 1;

// The machine that ran the benchmark.
struct HostInfo {
  std::string hostname;
  std::string kernel;     // uname release
  std::string cpu_model;  // empty when /proc/cpuinfo names none
  int cores = 0;          // online processors
  uint64_t memory_bytes = 0;
};
HostInfo probe_host();

// The "model name" (or, on some architectures, "Model"/"Hardware") of the
// text of /proc/cpuinfo; empty when there is none.
std::string parse_cpu_model(std::string_view cpuinfo);

// "2024-05-01T12:34:56Z".
std::string rfc3339_utc(std::time_t t);

// One run as the run loop gave it: the library's result report with its
// detail report read once (read_run), and, per test, whether the device's
// own counters show that it moved the test's data; written for the
// measured tests as "served_from".
struct RunRecord {
  RunReport report;
  std::array<ServedFrom, kMaxTests> served{};
};

// Everything a document says, gathered by the command.
struct DocumentInput {
  std::string cli_version, lib_version;
  // With a schedule (plan.start_at_ns): the clock's state, which the
  // document records beside the schedule.
  ClockSync clock;
  std::string name;  // the host's name in merged reports; empty: the host name
  HostInfo host;
  Storage storage;
  std::optional<DeviceInfo> device;
  RunPlan plan;  // the settings the runs asked for
  std::string started_at, finished_at;
  std::vector<RunRecord> records;
  std::vector<std::string> warnings;
  // What the text and markdown reports of the run showed beyond the
  // figures, kept so that the document renders them again: how the runs
  // ended (empty: every run completed; also the last of `warnings`), the
  // notes under the warnings, and whether --latency asked for percentiles.
  std::string outcome;
  std::vector<std::string> notes;
  bool latency = false;
};

// One test of a document, over its runs.
struct TestRecord {
  Stat mbps, iops, lat_us;  // n == 0: not measured in any run
  Histogram histogram;      // the runs' histograms added; empty without detail
  // A mix: its read and its write side (MB/s, IOPS, mean latency).
  std::array<Stat, 3> read_side, write_side;
};

// A document as merge, compare and the export read it.
struct Document {
  std::string file;  // as the user named it, for messages
  int schema = kSeedDocumentSchemaNumber;  // the N of its "kestrum-result/N"
  std::string name;  // host.name
  std::string hostname;
  std::string cli_version, lib_version;
  std::string dir, fs_type;
  bool memory = false;
  RunPlan plan;  // settings: what the runs asked for
  std::string started_at;
  std::vector<RunReport> runs;
  std::string error;  // a run failed: the library's error text
  std::array<TestRecord, kMaxTests> tests;  // indexed like plan.rows
  // What the document says of the machine and the target beyond the
  // above, for the reports that show it (the page's header): a field left
  // out, null or of another type reads as empty, 0 or absent.
  HostInfo host;  // its hostname is `hostname`
  std::string mount_point, source;
  std::optional<DeviceInfo> device;
  std::string finished_at;
};

// What the text, markdown and CSV reports of a run need, read from its
// document alone, so that the run and `kestrum report` read alike.
struct Replay {
  Context ctx;
  std::vector<RunReport> runs;  // with their detail reports, where kept
  bool failed = false;          // a run failed
};

// The replay of `d`, which document_of gave from `j`. A document written
// before it kept the outcome, the notes and the latency setting replays
// without them. Fails only when a field it reads has the wrong type.
Result<Replay> replay_of(const nlohmann::json& j, const Document& d);

// A result document in memory, the one source of every format: its JSON
// tree, its text (what --format json writes, the tree serialised once, or
// the saved file as it was read) and the two views of the tree, read by
// the same readers whether the document was just built or read back.
struct ResultDocument {
  std::shared_ptr<const nlohmann::json> tree;
  std::string text;
  Document doc;
  // What the text, markdown and CSV formats show; when a field they read
  // has the wrong type (see replay_of), the reason instead.
  Replay replay;
  std::optional<Error> replay_error;
};

// The document of a run; its text is one line of JSON and a newline. Texts
// from the file system that are not UTF-8 get U+FFFD for each bad byte, in
// the tree as in the text, so that the views of the run are those of its
// saved document; the target's names keep their printable form beside
// (dir_printable, ...) for the reports to show as the run's banner did. A
// detail report that cannot be read is left out with a warning. Fails only
// when a result report is not JSON or the tree fails its own reader, which
// no report that read_run read can make it.
Result<ResultDocument> build_document(const DocumentInput& in);

// The document of the saved `text`, which parse_document_json gave as
// `tree`; `file` names it in the reasons of a failure as document_of says
// them.
Result<ResultDocument> result_document_of(nlohmann::json&& tree, std::string text,
                                          const std::string& file);

// What a saved document may hold. Real documents are a few hundred KiB
// and a dozen levels deep; these bounds only keep a hostile or broken file
// from costing the reader its memory or its stack.
inline constexpr size_t kDocumentMaxBytes = size_t{64} << 20;
inline constexpr int kDocumentMaxDepth = 64;

// Figures no device gives, generous by orders of magnitude: a figure above
// them (or negative, or not finite) marks a document as broken.
inline constexpr double kMaxFigureMbps = 1e7;
inline constexpr double kMaxFigureIops = 1e10;
inline constexpr double kMaxFigureLatencyUs = 1e12;  // 11.6 days for one transfer

// Ok when `v` is finite, not negative and at most `max`; else the reason,
// naming `what` ("read_mbps of RND4K Q1T1").
Result<> check_figure(const std::string& what, double v, double max);

// The JSON of a document's text: at most kDocumentMaxDepth levels of
// nesting, every number a finite double. Never throws; the failure is one
// line that begins with `file`.
Result<nlohmann::json> parse_document_json(std::string_view text, const std::string& file);

// Parses a document's text; `file` names it in the one-line reasons of a
// failure: not JSON (or cut short, too deeply nested, a number out of
// range), not a result document, a schema number this CLI does not know, a
// field missing or of the wrong type, or a figure or setting that no run
// can have given (outside kestrum_start's limits, see check_figure, or a
// histogram whose counts do not add up in 64 bits).
Result<Document> parse_document(std::string_view text, const std::string& file);

// The same for JSON that parse_document_json gave.
Result<Document> document_of(const nlohmann::json& j, const std::string& file);

// Reads and parses the file at `path` (a directory, an unreadable or empty
// file fail with the reason).
Result<Document> read_document(const std::string& path);

// The whole text of the document at `path`, or of standard input for "-".
// Only a regular file (or standard input, whatever it is) is read, and at
// most kDocumentMaxBytes of it: a device, a FIFO or a socket at `path`, a
// directory, an empty or a larger file fail with a reason that names it.
// Never blocks on opening a FIFO.
Result<std::string> read_document_text(const std::string& path);

// A figure over runs as the documents write it: {"median", "min", "max"}.
nlohmann::ordered_json stat_json(const Stat& s);

// A histogram's percentiles as the documents write them: {"transfers",
// "min", "p50", "p90", "p99", "p99_9", "p99_99", "max"}, in microseconds.
nlohmann::ordered_json percentiles_json(const Histogram& h);

}  // namespace kcli

#endif  // KESTRUM_HOST_MODEL_RESULT_DOCUMENT_H_
