// The fio command lines and the job file of --print-fio: the options that
// match each test, the differences fio cannot express, and the quoting of
// the test file's path for the shell and for fio's own parser.
#include "formats/fio_jobs.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "kestrum.h"
#include "model/plan.h"
#include "model/run_report.h"

namespace kcli {

namespace {

// One option of a job: "rw" with "read"; a flag has no value.
struct FioOption {
  std::string key;
  std::string value;
  bool flag = false;
};

// The differences that hold for every test, as comment lines.
constexpr const char* kCommonNotes[] = {
    "Where the two methods differ, for every test:",
    "- Latency: kestrum times each transfer around its pread/pwrite with the",
    "  monotonic clock; its Lat is the mean of those times. fio's psync engine",
    "  reports clat (the same span) and lat (clat plus fio's own bookkeeping):",
    "  compare Lat with fio's clat avg, and kestrum's p50/p99/p99.9 with fio's",
    "  clat percentiles (both are read from histograms; kestrum's buckets are",
    "  1/64 of a power of two wide).",
    "- Throughput: kestrum's MB/s is 10^6 bytes/s over the time from the start",
    "  of its last worker to the join of all, transfers in flight at the",
    "  deadline included; fio prints BW in MiB/s and, in parentheses, in MB/s:",
    "  compare the MB/s figure. fio's m in sizes is 2^20 bytes, kestrum's MiB.",
    "- Buffers: each kestrum worker has one transfer buffer of one block,",
    "  aligned to 4096, filled once for writes, so every write of a worker",
    "  repeats it. A 1 MiB buffer on 4 KiB pages reaches the device in up to",
    "  256 segments; on a transparent huge page in one (the detail report's",
    "  \"buffer\" says which kestrum got). fio's buffers come from malloc",
    "  (iomem=malloc), on whatever pages the kernel gives; iomem=mmaphuge with a",
    "  file on a hugetlbfs mount puts them on huge pages for certain.",
    "- The file: kestrum fills it once with pseudo-random data through the page",
    "  cache and flushes it before the first test; fio lays it out with its own",
    "  data before its first job. Devices that compress or deduplicate see",
    "  different data.",
};

// fio takes everything up to '#' or ';' of an option's value as the value
// (the rest is a comment), and a job file expands "${NAME}" and evaluates
// "$ncpus", "$pagesize", "$mb_memory" (and whatever words a later fio
// reserves) as arithmetic; a path with any '$', with those marks, with a
// backslash or a control character, is given relative to a `cd` into the
// directory instead.
bool fio_can_name(std::string_view path) {
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '#' || c == ';' || c == '\\' || c == '$') return false;
  }
  return true;
}

// fio splits a file name at ':' (a list of files) unless it is escaped.
std::string fio_escape(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == ':') out += '\\';
    out += c;
  }
  return out;
}

// `word` as one word of a shell: as it is when it holds only characters
// no shell treats specially; in single quotes; or, when it holds a control
// character (a newline), in $'...' with escapes, so that it stays on one
// line (bash, zsh, ksh and POSIX sh since 2024).
std::string shell_word(std::string_view word) {
  bool plain = !word.empty();
  bool control = false;
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_-./=:,+@%").find(ch) != std::string_view::npos;
    plain = plain && safe;
    control = control || c < 0x20 || c == 0x7f;
  }
  if (plain) return std::string(word);
  if (!control) {
    std::string out = "'";
    for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (const char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '\'') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "'";
}

std::string mib(uint64_t n) { return std::to_string(n) + "m"; }

std::string runtime_text(uint32_t ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms) + "ms";
}

// The options shared by every job, in the order the command lines give them.
std::vector<FioOption> common_options(const std::string& file, const FioSettings& s) {
  return {{"filename", file},
          {"filesize", mib(static_cast<uint64_t>(s.size_mb))},
          {"ioengine", "psync"},
          {"direct", "1"},
          {"thread", "", true}};
}

std::vector<FioOption> tail_options(const FioSettings& s) {
  return {{"time_based", "", true},
          {"runtime", runtime_text(s.duration_ms)},
          {"group_reporting", "", true}};
}

// What sets test `t` apart: its pattern, block size and workers.
std::vector<FioOption> test_options(const PlanTest& t, const FioSettings& s) {
  std::vector<FioOption> o;
  const char* rw = t.random ? (t.write ? "randwrite" : "randread") : (t.write ? "write" : "read");
  o.push_back({"rw", rw});
  o.push_back({"bs", t.random ? "4k" : "1m"});
  o.push_back({"numjobs", std::to_string(t.threads)});
  const auto size = static_cast<uint64_t>(s.size_mb);
  if (!t.random && t.threads > 1) {
    // Job k starts at block k and skips the blocks of the others after each
    // transfer, over a range that ends with the file's last block.
    const auto gap = static_cast<uint64_t>(t.threads - 1);
    o[0].value += ":" + mib(gap);
    o.push_back({"size", mib(size - gap)});
    o.push_back({"offset_increment", "1m"});
  } else {
    o.push_back({"size", mib(size)});
  }
  if (t.random) o.push_back({"norandommap", "", true});
  // kestrum's workers write their buffer's fixed content every time; fio by
  // default rewrites part of the buffer before each write.
  if (t.write) o.push_back({"scramble_buffers", "0"});
  return o;
}

// The differences that belong to one test, as comment lines.
std::vector<std::string> test_notes(const PlanTest& t) {
  std::vector<std::string> out;
  const char* verb = t.write ? "write" : "read";
  if (!t.random && t.threads > 1) {
    const std::string n = std::to_string(t.threads);
    out.push_back("kestrum's " + n + " workers take the blocks in order from one cursor they");
    out.push_back(std::string("share: together they ") + verb +
                  " the file once in order, a block each.");
    out.push_back("fio has no shared cursor: job k starts at block k and skips the " +
                  std::to_string(t.threads - 1) + " blocks");
    out.push_back("of the others (rw=" + std::string(t.write ? "write" : "read") + ":" +
                  std::to_string(t.threads - 1) + "m, offset_increment=1m); each keeps its own");
    out.push_back("offset, so a slow transfer holds up only its job.");
  } else if (!t.random) {
    out.push_back(std::string("One worker ") + verb +
                  "s the file in order, from the start, wrapping at its end.");
  } else {
    out.push_back("Each worker picks 4 KiB blocks uniformly at random, repeats allowed,");
    out.push_back("with a generator of its own seeded by its index: norandommap lets fio repeat");
    out.push_back("blocks too, where by default it visits each once per pass.");
  }
  return out;
}

void add_comment(std::string* out, const std::string& line) {
  *out += line.empty() ? "#\n" : "# " + line + "\n";
}

std::string command_line(const std::string& name, const std::vector<FioOption>& options) {
  std::string line = "fio --name=" + name;
  for (const FioOption& o : options) {
    line += " " + shell_word("--" + o.key + (o.flag ? "" : "=" + o.value));
  }
  return line + "\n";
}

void add_job_options(std::string* out, const std::vector<FioOption>& options) {
  for (const FioOption& o : options) *out += o.flag ? o.key + "\n" : o.key + "=" + o.value + "\n";
}

}  // namespace

std::optional<FioForm> parse_fio_form(std::string_view text) {
  if (text == "commands") return FioForm::commands;
  if (text == "jobfile") return FioForm::jobfile;
  return std::nullopt;
}

std::string fio_jobs(const FioSettings& s, FioForm form) {
  const std::string path = s.dir + (s.dir == "/" ? "" : "/") + KESTRUM_TEST_FILE_NAME;
  const bool absolute = fio_can_name(path);
  const std::string file = absolute ? fio_escape(path) : KESTRUM_TEST_FILE_NAME;
  const bool commands = form == FioForm::commands;

  std::string out;
  add_comment(&out, std::string("The fio ") + (commands ? "command lines" : "job file") +
                        " closest to kestrum's tests (kestrum --print-fio):");
  add_comment(&out, std::to_string(s.size_mb) + " MiB test file, " + seconds_text(s.duration_ms) +
                        " s per test; " + describe_tests(s.mask) + ".");
  if (commands) {
    add_comment(&out, "Run them one after the other.");
  } else {
    add_comment(&out, "Its jobs run one after the other (stonewall); fio FILE runs it.");
  }
  if (!absolute) {
    // Only the shell sees the directory's name; fio sees the bare file name.
    add_comment(&out, "fio cannot take this directory's name: run " +
                          std::string(commands ? "them" : "it") + " in the directory.");
    if (commands) {
      out += "cd -- " + shell_word(s.dir) + "\n";
    } else {
      add_comment(&out, "  cd -- " + shell_word(s.dir) + " && fio FILE");
    }
  }
  add_comment(&out, "fio leaves the test file behind: rm -f -- " + shell_word(path));
  add_comment(&out, "");
  for (const char* line : kCommonNotes) add_comment(&out, line);

  const std::vector<FioOption> common = common_options(file, s);
  const std::vector<FioOption> tail = tail_options(s);
  if (!commands) {
    out += "\n[global]\n";
    add_job_options(&out, common);
    add_job_options(&out, tail);
  }
  for (const PlanTest& t : kPlan) {
    if ((s.mask & t.bit) == 0) continue;
    out += "\n";
    add_comment(&out, std::string(t.label) + ":");
    for (const std::string& line : test_notes(t)) add_comment(&out, "  " + line);
    if (!commands) out += std::string("[") + t.key + "]\n";
    const std::vector<FioOption> own = test_options(t, s);
    if (commands) {
      std::vector<FioOption> all = common;
      all.insert(all.end(), own.begin(), own.end());
      all.insert(all.end(), tail.begin(), tail.end());
      out += command_line(t.key, all);
    } else {
      out += "stonewall\n";
      add_job_options(&out, own);
    }
  }
  return out;
}

}  // namespace kcli
