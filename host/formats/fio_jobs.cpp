// The fio command lines and the job file of --print-fio: the options that
// match each test, the differences fio cannot express, and the quoting of
// the test file's path for the shell and for fio's own parser.
#include "formats/fio_jobs.h"

#include <cstdio>
#include <cstring>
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
    "- Workers: each kestrum worker is a thread with one synchronous transfer",
    "  in flight: one fio job per worker (numjobs, thread), each with",
    "  ioengine=psync and iodepth=1.",
    "- The file: kestrum fills it once with pseudo-random data through the page",
    "  cache and flushes it before the first test; fio lays it out with its own",
    "  data before its first job. Devices that compress or deduplicate see",
    "  different data.",
    "- Buffers: each kestrum worker has one transfer buffer of one block,",
    "  aligned to 4096, filled once for writes, so every write of a worker",
    "  repeats it. A 1 MiB buffer on 4 KiB pages reaches the device in up to",
    "  256 segments, on a huge page in one: kestrum asks the kernel for",
    "  transparent huge pages for its 1 MiB buffers (the detail report's",
    "  \"buffer\" says whether it got them) and leaves its 4 KiB ones on",
    "  ordinary pages, as fio's own (malloc) are.",
};

// fio's measured loss on ordinary pages, for the notes that say where fio
// cannot have the buffers kestrum has.
constexpr const char* kOrdinaryPagesEffect =
    "on the virtual disk of docs/performance.md (run 9), fio's 1 MiB jobs ran at 0.45 to "
    "0.70 times the MB/s on ordinary pages that they reached on huge ones";

constexpr uint64_t kHugePage = 2097152;
constexpr const char* kPoolFile = "/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";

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

// One selected test of the plan as its fio job needs it.
struct FioTest {
  std::string key, label;
  bool random = false;
  bool write = false;   // writes only
  int read_pct = 100;   // 100 read, 0 write, else a mix
  int threads = 1;      // kestrum's workers: in flight x threads, one transfer each
  uint64_t block = 0;
  bool pass = false;    // one write pass over the file
  bool uring = false;   // the plan asks for io_uring: a ring per thread
  int in_flight = 1;    // the row's transfers per thread
  int row_threads = 1;  // the row's threads
};

// Whether the plan's rows run on io_uring (AUTO asks for it too; the
// kernel may still refuse it, and the detail then says threads ran).
bool uring_plan(const FioSettings& s) {
  return s.plan.engine != KESTRUM_ENGINE_THREADS && !s.plan.is_seed();
}

std::vector<FioTest> fio_tests(const FioSettings& s) {
  std::vector<FioTest> out;
  for (int i = 0; i < test_count(s.plan); ++i) {
    if (!test_selected(s.plan, i)) continue;
    const Row& r = s.plan.rows[static_cast<size_t>(i)];
    out.push_back({row_key(r), row_label(r), r.random, r.write(), r.read_pct,
                   r.in_flight * r.threads, r.block_size, r.pass, uring_plan(s), r.in_flight,
                   r.threads});
  }
  return out;
}

// A size as fio takes it: "1m", "128k", "512".
std::string size_text(uint64_t bytes) {
  if (bytes % 1048576 == 0) return mib(bytes / 1048576);
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + "k";
  return std::to_string(bytes);
}

struct FioLayout {
  const char* engine;
  int jobs;
  int depth;
};

// How a test's transfers are in flight. On the threads engine each worker
// is a thread with one synchronous transfer: one psync job per worker at
// depth 1. On io_uring each of the row's threads keeps in_flight
// transfers on its ring: one io_uring job per thread at that depth.
FioLayout layout_of(const FioTest& t) {
  if (t.uring) return {"io_uring", t.row_threads, t.in_flight};
  return {"psync", t.threads, 1};
}

uint64_t block_bytes(const FioTest& t) { return t.block; }

// Whether kestrum's buffers for `t` lie on huge pages: it asks for
// transparent ones for blocks above 4 KiB, which a kernel with them off
// (or without them) does not give.
bool kestrum_huge(const FioTest& t, const FioSettings& s) {
  if (block_bytes(t) <= 4096) return false;
  return !s.host || s.host->thp == "always" || s.host->thp == "madvise";
}

// Whether fio's jobs for `t` take their buffers from the pool of 2 MiB
// pages (iomem=mmaphuge): where kestrum's are huge and the pool exists.
bool fio_huge(const FioTest& t, const FioSettings& s) {
  return kestrum_huge(t, s) && (!s.host || s.host->pool.has_value());
}

// The 2 MiB pages one fio job of `t` maps: its buffers (block times depth)
// rounded up to whole huge pages, then one page more, since for direct
// I/O fio maps an alignment page beyond them and rounds up again.
uint64_t pages_per_job(const FioTest& t) {
  const uint64_t bytes = block_bytes(t) * static_cast<uint64_t>(layout_of(t).depth);
  return (bytes + kHugePage - 1) / kHugePage + 1;
}

// The most pages the selected tests' jobs hold at once (the tests run one
// after the other, and a job gives its pages back when it ends), and the
// pages of one job of the test that holds them.
struct PagesNeeded {
  uint64_t most = 0;
  uint64_t per_job = 0;
};

PagesNeeded pages_needed(const FioSettings& s) {
  PagesNeeded need;
  for (const FioTest& t : fio_tests(s)) {
    if (!fio_huge(t, s)) continue;
    const uint64_t n = pages_per_job(t) * static_cast<uint64_t>(layout_of(t).jobs);
    if (n > need.most) need = {n, pages_per_job(t)};
  }
  return need;
}

// Whether kestrum runs `t` buffered because its blocks miss the device's
// direct-I/O unit (the test's reason "alignment"), where fio with direct=1
// would refuse every transfer.
bool runs_buffered(const FioTest& t, const FioSettings& s) {
  return s.host && s.host->dio_unit > 0 && block_bytes(t) % s.host->dio_unit != 0;
}

bool any_selected(const FioSettings& s, bool (*pred)(const FioTest&, const FioSettings&)) {
  for (const FioTest& t : fio_tests(s)) {
    if (pred(t, s)) return true;
  }
  return false;
}

// `text` broken at blanks into lines of at most `width` characters, each
// after `lead` (a word longer than that stands on a line of its own).
std::vector<std::string> wrapped(const std::string& text, const std::string& lead,
                                 size_t width = 76) {
  std::vector<std::string> out;
  std::string line = lead;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(at, end - at);
    if (line.size() > lead.size() && line.size() + 1 + word.size() > width) {
      out.push_back(line);
      line = lead;
    }
    line += (line.size() > lead.size() ? " " : "") + word;
    at = end + 1;
  }
  if (line.size() > lead.size()) out.push_back(line);
  return out;
}

void add_lines(std::vector<std::string>* out, const std::vector<std::string>& lines) {
  out->insert(out->end(), lines.begin(), lines.end());
}

// What the 1 MiB jobs' buffers are here, and what to set up for them, as
// comment lines under the common notes; none when no 1 MiB test is
// selected.
std::vector<std::string> buffer_notes(const FioSettings& s) {
  std::vector<std::string> out;
  bool any_1m = false;
  for (const FioTest& t : fio_tests(s)) any_1m = any_1m || !t.random;
  if (!any_1m) return out;
  if (!any_selected(s, kestrum_huge)) {
    const std::string mode = s.host->thp.empty() ? "the kernel has none" : s.host->thp;
    add_lines(&out, wrapped("Transparent huge pages are off here (" + mode +
                                "), so kestrum's 1 MiB buffers lie on ordinary pages too: "
                                "the jobs keep fio's own.",
                            "  "));
    return out;
  }
  if (!any_selected(s, fio_huge)) {
    add_lines(&out, wrapped("fio cannot match here: this kernel has no pool of 2 MiB pages "
                            "for iomem=mmaphuge, so fio's 1 MiB buffers stay on ordinary "
                            "pages while kestrum's are transparent huge ones, and " +
                                std::string(kOrdinaryPagesEffect) + ".",
                            "  "));
    return out;
  }
  const PagesNeeded pages = pages_needed(s);
  const uint64_t need = pages.most;
  add_lines(&out, wrapped("The 1 MiB jobs take theirs from the kernel's pool of 2 MiB pages "
                          "(iomem=mmaphuge: each job maps its own privately, no hugetlbfs "
                          "mount needed), " +
                              std::to_string(need) + " pages at most at a time, " +
                              std::to_string(pages.per_job) + " per job.",
                          "  "));
  const std::string pool_file = kPoolFile;
  if (s.host && s.host->pool->free >= need) {
    out.push_back("  The pool has " + std::to_string(s.host->pool->free) +
                  " free now: nothing to set up.");
  } else if (s.host) {
    const HugePagePool& pool = *s.host->pool;
    out.push_back("  The pool has " + std::to_string(pool.free) + " free of " +
                  std::to_string(pool.total) + ": as root, before fio,");
    out.push_back("    echo " + std::to_string(pool.total + need - pool.free) + " > " + pool_file);
    out.push_back("  and after it, to give the pages back,");
    out.push_back("    echo " + std::to_string(pool.total) + " > " + pool_file);
  } else {
    const std::string n = std::to_string(need);
    out.push_back("  Where the pool has fewer free, as root, before fio,");
    out.push_back("    echo $(( $(cat " + pool_file + ") + " + n + " )) > " + pool_file);
    out.push_back("  and after it, to give the pages back,");
    out.push_back("    echo $(( $(cat " + pool_file + ") - " + n + " )) > " + pool_file);
  }
  add_lines(&out, wrapped("Where fio cannot match: kestrum's huge pages are transparent ones, "
                          "which a fragmented memory can deny (the detail report's \"buffer\" "
                          "then reads \"pages\"), and fio's come from the reserved pool for "
                          "certain; " +
                              std::string(kOrdinaryPagesEffect) + ".",
                          "  "));
  return out;
}

// The options shared by every job, in the order the command lines give them.
std::vector<FioOption> common_options(const std::string& file, const FioSettings& s) {
  std::vector<FioOption> o = {{"filename", file},
                              {"filesize", mib(static_cast<uint64_t>(s.plan.size_mb))},
                              {"ioengine", uring_plan(s) ? "io_uring" : "psync"}};
  if (uring_plan(s)) {
    // kestrum registers each ring's buffers and its file.
    o.push_back({"fixedbufs", "", true});
    o.push_back({"registerfiles", "", true});
  }
  o.push_back({"direct", "1"});
  o.push_back({"thread", "", true});
  return o;
}

std::vector<FioOption> tail_options(const FioSettings& s) {
  return {{"time_based", "", true},
          {"runtime", runtime_text(s.plan.duration_ms)},
          {"group_reporting", "", true}};
}

// What sets test `t` apart: its pattern, block size and workers.
std::vector<FioOption> test_options(const FioTest& t, const FioSettings& s) {
  std::vector<FioOption> o;
  const bool mix = t.read_pct > 0 && t.read_pct < 100;
  const char* rw = mix        ? (t.random ? "randrw" : "rw")
                   : t.random ? (t.write ? "randwrite" : "randread")
                              : (t.write ? "write" : "read");
  o.push_back({"rw", rw});
  if (mix) o.push_back({"rwmixread", std::to_string(t.read_pct)});
  o.push_back({"bs", size_text(t.block)});
  const FioLayout layout = layout_of(t);
  o.push_back({"numjobs", std::to_string(layout.jobs)});
  o.push_back({"iodepth", std::to_string(layout.depth)});
  const auto size = static_cast<uint64_t>(s.plan.size_mb);
  if (!t.random && layout.jobs > 1) {
    // Job k starts at block k and skips the blocks of the others after each
    // transfer, over a range that ends with the file's last block.
    const uint64_t gap = static_cast<uint64_t>(layout.jobs - 1) * t.block;
    o[0].value += ":" + size_text(gap);
    o.push_back({"size", size_text(size * 1048576 - gap)});
    o.push_back({"offset_increment", size_text(t.block)});
  } else {
    o.push_back({"size", mib(size)});
  }
  if (t.random) o.push_back({"norandommap", "", true});
  // With the seed's data kestrum's workers write their buffer's fixed
  // content every time, where fio by default rewrites part of the buffer
  // before each write; unique data refills and stamps every write, zeros
  // write zeros.
  if (t.read_pct < 100) {
    if (s.plan.data == KESTRUM_DATA_UNIQUE) {
      o.push_back({"scramble_buffers", "1"});
      o.push_back({"refill_buffers", "", true});
    } else if (s.plan.data == KESTRUM_DATA_ZEROS) {
      o.push_back({"zero_buffers", "", true});
      o.push_back({"scramble_buffers", "0"});
    } else {
      o.push_back({"scramble_buffers", "0"});
    }
  }
  // One pass over the file, not a time.
  if (t.pass) {
    o.push_back({"time_based", "0"});
    o.push_back({"runtime", "0"});
  }
  if (runs_buffered(t, s)) o.push_back({"direct", "0"});
  if (fio_huge(t, s)) {
    o.push_back({"iomem", "mmaphuge"});
    o.push_back({"hugepage-size", "2m"});
  }
  return o;
}

// The differences that belong to one test, as comment lines.
std::vector<std::string> test_notes(const FioTest& t, const FioSettings& s) {
  std::vector<std::string> out;
  if (runs_buffered(t, s)) {
    add_lines(&out, wrapped("kestrum runs this test buffered (its reason: \"alignment\"): the "
                            "device takes direct I/O only in units of " +
                                std::to_string(s.host->dio_unit) + " bytes, and fio would refuse "
                                "every " + std::to_string(block_bytes(t) / 1024) +
                                " KiB direct transfer; direct=0 does as kestrum does, and both "
                                "figures include the page cache.",
                            "", 74));
  }
  const char* verb = t.read_pct == 0 ? "write" : t.read_pct == 100 ? "read" : "read and write";
  // On io_uring one job per thread keeps the row's depth, so only threads
  // share the cursor; on the threads engine every worker does.
  const int jobs = layout_of(t).jobs;
  if (!t.random && jobs > 1) {
    const std::string n = std::to_string(jobs);
    out.push_back("kestrum's " + n + " workers take the blocks in order from one cursor they");
    out.push_back(std::string("share: together they ") + verb +
                  " the file once in order, a block each.");
    out.push_back("fio has no shared cursor: job k starts at block k and skips the " +
                  std::to_string(jobs - 1) + " blocks");
    out.push_back("of the others (rw=" + std::string(t.write ? "write" : "read") + ":" +
                  size_text(static_cast<uint64_t>(jobs - 1) * t.block) +
                  ", offset_increment=" + size_text(t.block) + "); each keeps its own");
    out.push_back("offset, so a slow transfer holds up only its job.");
  } else if (t.pass) {
    out.push_back("One worker writes the file once in order, from the start to its end.");
  } else if (!t.random && t.uring && t.in_flight > 1) {
    out.push_back(std::string("One thread ") + verb + "s the file in order with " +
                  std::to_string(t.in_flight) + " transfers in flight, from the start,");
    out.push_back("wrapping at its end; fio's job at the same iodepth does the same.");
  } else if (!t.random) {
    out.push_back(std::string("One worker ") + verb +
                  "s the file in order, from the start, wrapping at its end.");
  } else if (t.block != 4096) {
    out.push_back("Each worker picks " + size_text(t.block) +
                  " blocks uniformly at random, repeats allowed,");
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
  add_comment(&out, settings_text(s.plan, SettingsForm::fio) + ".");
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
  bool in_workers = false;
  for (const char* line : kCommonNotes) {
    // On io_uring the workers' note is another one.
    if (uring_plan(s) && strncmp(line, "- Workers:", 10) == 0) {
      add_comment(&out, "- Workers: each of a row's kestrum threads keeps the row's transfers");
      add_comment(&out, "  in flight on a ring of its own, with its buffers and the file");
      add_comment(&out, "  registered: one fio job per thread (numjobs, thread), each with");
      add_comment(&out, "  ioengine=io_uring, fixedbufs, registerfiles and iodepth the row's");
      add_comment(&out, "  transfers in flight. kestrum times a transfer from its submission");
      add_comment(&out, "  to its reaping.");
      in_workers = true;
      continue;
    }
    if (in_workers && strncmp(line, "  ", 2) == 0) continue;
    in_workers = false;
    add_comment(&out, line);
  }
  if (s.plan.data == KESTRUM_DATA_UNIQUE) {
    add_comment(&out, "- Test data (unique): kestrum stamps every 512-byte sector of the fill and");
    add_comment(&out, "  of each write with its offset, the write's sequence and the run's id, so");
    add_comment(&out, "  no two 4 KiB blocks are alike; fio's scramble_buffers=1 and");
    add_comment(&out, "  refill_buffers come closest.");
  } else if (s.plan.data == KESTRUM_DATA_ZEROS) {
    add_comment(&out, "- Test data (zeros): every byte kestrum writes is zero, as zero_buffers.");
  }
  for (const std::string& line : buffer_notes(s)) add_comment(&out, line);

  const std::vector<FioOption> common = common_options(file, s);
  const std::vector<FioOption> tail = tail_options(s);
  if (!commands) {
    out += "\n[global]\n";
    add_job_options(&out, common);
    add_job_options(&out, tail);
  }
  for (const FioTest& t : fio_tests(s)) {
    out += "\n";
    add_comment(&out, std::string(t.label) + ":");
    for (const std::string& line : test_notes(t, s)) add_comment(&out, "  " + line);
    if (!commands) out += std::string("[") + t.key + "]\n";
    const std::vector<FioOption> own = test_options(t, s);
    if (commands) {
      // A test's own value of a common option (direct=0) replaces it.
      std::vector<FioOption> all;
      const auto replaced = [&own](const FioOption& c) {
        for (const FioOption& o : own) {
          if (o.key == c.key) return true;
        }
        return false;
      };
      for (const FioOption& c : common) {
        if (!replaced(c)) all.push_back(c);
      }
      all.insert(all.end(), own.begin(), own.end());
      for (const FioOption& c : tail) {
        if (!replaced(c)) all.push_back(c);
      }
      out += command_line(t.key, all);
    } else {
      out += "stonewall\n";
      add_job_options(&out, own);
    }
  }
  return out;
}

}  // namespace kcli
