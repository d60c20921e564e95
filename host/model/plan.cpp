// Names for sets of tests, and the settings sentence every output shows.
#include "model/plan.h"

#include <string.h>

#include <cctype>
#include <cstdio>
#include <iterator>

namespace kcli {

namespace {

// "4K", "128K", "1M", "512": a block size as the library's labels write it.
std::string block_text(uint32_t bytes) {
  // Whole MiB are tried before KiB, so 1048576 gives "1M" and not "1024K", while 131072 fails the
  // first test and gives "128K". A size that is no multiple of 1024, such as 512, comes out as
  // bare bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + "M";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + "K";
  return std::to_string(bytes);
}

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a byte
// above 127 is where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads the leading decimal digits of `*text` (at most 9), advancing it.
std::optional<uint32_t> take_number(std::string_view* text) {
  size_t n = 0;
  uint32_t v = 0;
  // Stopping at nine digits keeps v within 32 bits, since 999999999 is below 4294967295.
  while (n < text->size() && n < 9 && std::isdigit(static_cast<unsigned char>((*text)[n]))) {
    v = v * 10 + static_cast<uint32_t>((*text)[n] - '0');
    ++n;
  }
  // A tenth digit fails the whole number, so no number is read in part. On failure `*text` stays
  // as it was.
  if (n == 0 || (n < text->size() && std::isdigit(static_cast<unsigned char>((*text)[n])))) {
    return std::nullopt;
  }
  text->remove_prefix(n);
  return v;
}

// Consumes `prefix` on a match and leaves `*text` alone otherwise, so a caller can try
// alternatives in turn. substr clamps at the end of the text, so a text shorter than the prefix
// just fails to match.
bool take(std::string_view* text, std::string_view prefix) {
  if (text->substr(0, prefix.size()) != prefix) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// Leaves pass and duration_ms at their defaults, which makes a timed row that runs for the plan's
// time per test.
Row row(bool random, uint32_t block, int in_flight, int threads, int read_pct) {
  Row r;
  r.random = random;
  r.block_size = block;
  r.in_flight = in_flight;
  r.threads = threads;
  r.read_pct = read_pct;
  return r;
}

// A read and a write row of one pattern, appended to `out`.
void pair(std::vector<Row>* out, bool random, uint32_t block, int in_flight, int threads) {
  // The read goes first because row_groups joins a read with the write right after it, not the
  // other way round.
  out->push_back(row(random, block, in_flight, threads, 100));
  out->push_back(row(random, block, in_flight, threads, 0));
}

constexpr uint32_t kK = 1024;
constexpr uint32_t kM = 1u << 20;

}  // namespace

std::string row_name(const Row& r) {
  return std::string(r.random ? "RND" : "SEQ") + block_text(r.block_size) + " Q" +
         std::to_string(r.in_flight) + "T" + std::to_string(r.threads);
}

std::string row_label(const Row& r) {
  // The mix is tested first, since write() is false for a mix too and it would be labelled a read.
  // The label carries neither pass nor duration_ms, so a write pass and a timed write of the same
  // pattern have one label.
  if (r.mix()) return row_name(r) + " Mix" + std::to_string(r.read_pct);
  return row_name(r) + (r.write() ? " Write" : " Read");
}

std::string row_pattern_key(const Row& r) {
  std::string key = lower(row_name(r));
  // The one space of the name becomes the hyphen that parse_row_key expects before the q: "RND4K
  // Q32T1" gives "rnd4k-q32t1".
  for (char& c : key) c = c == ' ' ? '-' : c;
  return key;
}

std::string row_key(const Row& r) {
  if (r.mix()) return row_pattern_key(r) + "-mix" + std::to_string(r.read_pct);
  return row_pattern_key(r) + (r.write() ? "-write" : "-read");
}

// Normalises the text, then consumes it from the left: pattern, block size, Q, T, direction.
// "RND4K Q32T16" becomes "rnd4k-q32t16" and gives a read and a write row of 4096-byte blocks. The
// ranges are checked before the direction, so a name that is wrong in both is answered with the
// range.
Result<std::vector<Row>> parse_row_key(std::string_view typed) {
  std::string norm;
  for (const char c : typed) {
    norm += c == ' ' || c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const Error bad{"test '" + std::string(typed) +
                  "' is not a test: give seq or rnd, a block size, -qNtN and -read, -write or "
                  "-mixNN, as in seq128k-q32t1-read or rnd4k-q1t1-mix70"};
  std::string_view t = norm;
  Row r;
  if (take(&t, "seq")) {
    r.random = false;
  } else if (take(&t, "rnd")) {
    r.random = true;
  } else {
    return bad;
  }
  const std::optional<uint32_t> size = take_number(&t);
  if (!size) return bad;
  // 64 bits hold the largest product the digits allow, 999999999 x 1048576, so an absurd size
  // reaches the range check instead of wrapping round to an acceptable one.
  uint64_t block = *size;
  if (take(&t, "k")) {
    block *= kK;
  } else if (take(&t, "m")) {
    block *= kM;
  } else {
    // The b is optional, so the result is ignored: "seq512" and "seq512b" are the same size.
    take(&t, "b");
  }
  if (!take(&t, "-q")) return bad;
  const std::optional<uint32_t> q = take_number(&t);
  if (!q || !take(&t, "t")) return bad;
  const std::optional<uint32_t> threads = take_number(&t);
  if (!threads) return bad;
  const std::string name = std::string(typed);
  // A power of two has a single bit set, which block & (block - 1) clears: 4096 & 4095 is 0, but
  // 3072 & 3071 is 2048.
  if (block < KESTRUM_MIN_BLOCK || block > KESTRUM_MAX_BLOCK || (block & (block - 1)) != 0) {
    return Error{"test '" + name + "': the block size is a power of two from 512 (512b) to 64M"};
  }
  if (*q < 1 || *q > KESTRUM_MAX_IN_FLIGHT) {
    return Error{"test '" + name + "': Q is 1 to " + std::to_string(KESTRUM_MAX_IN_FLIGHT) +
                 " transfers in flight"};
  }
  if (*threads < 1 || *threads > KESTRUM_MAX_THREADS) {
    return Error{"test '" + name + "': T is 1 to " + std::to_string(KESTRUM_MAX_THREADS) + " threads"};
  }
  r.block_size = static_cast<uint32_t>(block);
  r.in_flight = static_cast<int>(*q);
  r.threads = static_cast<int>(*threads);
  std::vector<Row> out;
  if (t.empty()) {
    pair(&out, r.random, r.block_size, r.in_flight, r.threads);
    return out;
  }
  if (t == "-read") {
    r.read_pct = 100;
  } else if (t == "-write") {
    r.read_pct = 0;
  } else if (take(&t, "-mix")) {
    const std::optional<uint32_t> pct = take_number(&t);
    if (!pct || !t.empty()) return bad;
    // 0 and 100 are refused because they are the plain write and the plain read; Row::mix() holds
    // for 1 to 99.
    if (*pct < 1 || *pct > 99) {
      return Error{"test '" + name + "': a mix reads 1 to 99 percent of its transfers"};
    }
    r.read_pct = static_cast<int>(*pct);
  } else {
    return bad;
  }
  out.push_back(r);
  return out;
}

// Takes each field of a row as already within its own range, as parse_row_key leaves it, and
// judges the products and the combination. The first row that fails gives the reason.
std::optional<Error> check_rows(const std::vector<Row>& rows, int engine) {
  if (rows.empty()) return Error{"the plan has no test"};
  if (rows.size() > static_cast<size_t>(kMaxTests)) {
    return Error{std::to_string(rows.size()) + " tests are too many (at most " +
                 std::to_string(kMaxTests) + " in one run)"};
  }
  for (const Row& r : rows) {
    // Both factors are widened before they are multiplied, so the product cannot wrap at 32 bits.
    // RND4K Q32T16 has 512 workers and 512 x 4096 bytes, or 2 MiB, of buffers.
    const uint64_t workers = static_cast<uint64_t>(r.in_flight) * static_cast<uint64_t>(r.threads);
    const uint64_t buffers = workers * r.block_size;
    if (engine == KESTRUM_ENGINE_THREADS && workers > KESTRUM_MAX_WORKERS) {
      return Error{"test " + row_label(r) + " needs " + std::to_string(workers) +
                   " workers (Q x T) on the threads engine; at most " +
                   std::to_string(KESTRUM_MAX_WORKERS)};
    }
    if (buffers > (static_cast<uint64_t>(KESTRUM_MAX_BUFFER_MB) << 20)) {
      return Error{"test " + row_label(r) + " needs " + std::to_string(buffers >> 20) +
                   " MiB of buffers (block x Q x T); at most " +
                   std::to_string(KESTRUM_MAX_BUFFER_MB) + " MiB"};
    }
    if (r.pass && (r.random || r.read_pct != 0)) {
      return Error{"test " + row_label(r) + ": only a sequential write can be one pass"};
    }
  }
  return std::nullopt;
}

// The rows do not change the answer; engine_line tells the seed's tests apart through
// RunPlan::is_seed.
int default_engine(const std::vector<Row>&) { return KESTRUM_ENGINE_AUTO; }

std::vector<Row> seed_rows() {
  std::vector<Row> out;
  for (const PlanTest& t : kPlan) {
    // kPlan counts threads with one transfer each. As a Row that count becomes the transfers in
    // flight of a single thread, so SEQ1M Q8T1 has in_flight 8 and threads 1, and row_label gives
    // back the label in kPlan.
    out.push_back(row(t.random, t.random ? 4 * kK : kM, t.threads, 1, t.write ? 0 : 100));
  }
  return out;
}

// The names compared here and those in kProfiles, from which profile_names builds its list, have
// to be kept in step.
std::optional<std::vector<Row>> profile_rows(std::string_view name) {
  std::vector<Row> out;
  if (name == "default") return seed_rows();
  if (name == "peak") {
    pair(&out, false, kM, 8, 1);
    pair(&out, true, 4 * kK, 32, 16);
  } else if (name == "real-world") {
    pair(&out, false, kM, 1, 1);
    pair(&out, true, 4 * kK, 1, 1);
  } else if (name == "flash") {
    pair(&out, false, kM, 8, 1);
    pair(&out, false, 128 * kK, 32, 1);
    pair(&out, true, 4 * kK, 32, 16);
    pair(&out, true, 4 * kK, 1, 1);
  } else if (name == "mix") {
    // The eight come first, so bits 0 to 7 of a mask select the same tests as in the default
    // profile and the mix takes bit 8.
    out = seed_rows();
    out.push_back(row(true, 4 * kK, 1, 1, 70));
  } else if (name == "sustained") {
    out.push_back(row(false, kM, 1, 1, 0));
    out.back().pass = true;
  } else {
    return std::nullopt;
  }
  return out;
}

std::string profile_names() {
  std::string out;
  const size_t n = std::size(kProfiles);
  for (size_t i = 0; i < n; ++i) {
    // With six names, the one at index 5 is preceded by " or " and those at 1 to 4 by a comma.
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out += kProfiles[i].name;
  }
  return out;
}

std::vector<RowGroup> row_groups(const std::vector<Row>& rows) {
  std::vector<RowGroup> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const int at = static_cast<int>(i);
    // A mix has to leave the loop body here: its write() is false, so the test below would take it
    // for a read and could pair it with the write after it.
    if (r.mix()) {
      out.push_back({row_label(r), row_key(r), -1, -1, at});
      continue;
    }
    // Only neighbours pair, and same_shape compares pass and duration_ms too, so a timed read does
    // not share a line with a write pass. The seed's rows give the pairs 0 and 1, 2 and 3, 4 and
    // 5, 6 and 7.
    if (!r.write() && i + 1 < rows.size() && rows[i + 1].write() && rows[i + 1].same_shape(r)) {
      out.push_back({row_name(r), row_pattern_key(r), at, at + 1, -1});
      ++i;
      continue;
    }
    out.push_back({row_name(r), row_pattern_key(r), r.write() ? -1 : at, r.write() ? at : -1, -1});
  }
  return out;
}

const char* data_name(int data) {
  switch (data) {
    case KESTRUM_DATA_UNIQUE: return "unique";
    case KESTRUM_DATA_ZEROS: return "zeros";
    // Any other value reads as "seed", so the result is never null.
    default: return "seed";
  }
}

std::optional<int> parse_data(std::string_view name) {
  if (name == "seed") return KESTRUM_DATA_SEED;
  if (name == "unique") return KESTRUM_DATA_UNIQUE;
  if (name == "zeros") return KESTRUM_DATA_ZEROS;
  return std::nullopt;
}

// A caller starts with `after` at -1 and then passes the index it last got, which lets two rows
// with equal labels resolve in turn. The bound of 32 is the width of the mask: shifting 1u by 32
// is undefined.
int row_of_label(const std::vector<Row>& rows, uint32_t mask, std::string_view label, int after) {
  for (int i = after + 1; i < static_cast<int>(rows.size()) && i < 32; ++i) {
    if ((mask & (1u << i)) != 0 && row_label(rows[static_cast<size_t>(i)]) == label) return i;
  }
  return -1;
}

std::vector<Row> RunPlan::selected_rows() const {
  std::vector<Row> out;
  for (size_t i = 0; i < rows.size() && i < 32; ++i) {
    if ((mask & (1u << i)) != 0) out.push_back(rows[i]);
  }
  return out;
}

bool RunPlan::fills() const {
  for (const Row& r : selected_rows()) {
    if (!r.pass) return true;
  }
  return false;
}

// The mask, the runs, the time per test and the profile's name play no part. The rows are compared
// by value, so the same eight in the same order count however they were chosen.
bool RunPlan::is_seed() const {
  // kestrum_start takes at most KESTRUM_MAX_SIZE_MB; a larger file is a plan.
  if (size_mb > KESTRUM_MAX_SIZE_MB || engine == KESTRUM_ENGINE_IO_URING) return false;
  if (data != KESTRUM_DATA_SEED || pause_ms != 0 || rows.size() != static_cast<size_t>(kTestCount)) {
    return false;
  }
  return rows == seed_rows();
}


std::string describe_tests(uint32_t mask) {
  // A default RunPlan already holds the seed's rows, so the bits are read as those of kPlan.
  RunPlan seed;
  seed.mask = mask;
  return describe_tests(seed);
}

std::string describe_tests(const RunPlan& plan) {
  std::string out;
  auto add = [&out](const std::string& name) {
    if (!out.empty()) out += ", ";
    out += name;
  };
  // A side that a group lacks is -1, so the range has to be tested before the shift.
  const auto chosen = [&plan](int i) { return i >= 0 && i < 32 && (plan.mask & (1u << i)) != 0; };
  for (const RowGroup& g : row_groups(plan.rows)) {
    if (g.mix >= 0) {
      if (chosen(g.mix)) add(g.name);
      continue;
    }
    // With mask 67 (bits 0, 1 and 6) the first group is named once and the last falls through to
    // its read alone: "SEQ1M Q8T1, RND4K Q1T1 Read".
    if (g.read >= 0 && g.write >= 0 && chosen(g.read) && chosen(g.write)) {
      add(g.name);
      continue;
    }
    for (const int i : {g.read, g.write}) {
      if (chosen(i)) add(row_label(plan.rows[static_cast<size_t>(i)]));
    }
  }
  return out;
}

std::string seconds_text(uint32_t ms) {
  char text[32];
  snprintf(text, sizeof text, "%g", ms / 1000.0);
  return text;
}

std::string engine_line(const RunPlan& plan, int refusal) {
  if (plan.engine == KESTRUM_ENGINE_THREADS || plan.is_seed()) return "threads";
  bool rings = false;
  bool passes = false;
  // The conditional yields the variable itself, so each row sets one of the two flags. A selection
  // of passes alone leaves `rings` false and is shown as plain threads.
  for (const Row& r : plan.selected_rows()) (r.pass ? passes : rings) = true;
  if (!rings) return "threads";
  std::string line = "io_uring";
  if (refusal != 0) {
    // glibc returns a null pointer for a number it has no name for; the line then shows the
    // number.
    const char* name = strerrorname_np(refusal);
    line = std::string("threads (io_uring refused: ") + (name != nullptr ? name : "errno " + std::to_string(refusal)) + ")";
  }
  return passes ? line + "; the pass on threads" : line;
}

std::string settings_text(const RunPlan& plan, SettingsForm form) {
  const bool file = form == SettingsForm::header || form == SettingsForm::page ||
                    form == SettingsForm::fio;
  const std::string measured = std::to_string(plan.size_mb) + (file ? " MiB test file, " : " MiB, ") +
                               seconds_text(plan.duration_ms) + " s per test";
  std::string runs = std::to_string(plan.runs) + (plan.runs == 1 ? " run" : " runs");
  const bool several = plan.runs > 1;
  // The report of a run names its test data, which the figures of a device
  // that compresses or deduplicates depend on, unless it ran what
  // kestrum_start runs: the seed's data, which every /1 document holds.
  if ((form == SettingsForm::header || form == SettingsForm::page) && !plan.is_seed()) {
    runs = std::string(data_name(plan.data)) + " test data, " + runs;
  }
  switch (form) {
    case SettingsForm::banner:
      return measured + ", " + runs;
    case SettingsForm::header:
      // Masking with all_mask keeps bits beyond the plan's rows out of the count.
      return measured + ", " + std::to_string(count_tests(plan.mask & plan.all_mask())) + " of " +
             std::to_string(plan.rows.size()) + " tests, " + runs +
             (several ? " (median; min-max below)" : "");
    case SettingsForm::page:
      return measured + ", " + runs + (several ? " (median; min\u2013max below it)" : "") + "; " +
             describe_tests(plan);
    case SettingsForm::measure:
      return measured + ", " + describe_tests(plan);
    case SettingsForm::merged:
      return measured + ", " + describe_tests(plan) + ", " + runs;
    case SettingsForm::fio:
      return measured + "; " + describe_tests(plan);
  }
  return measured;
}

}  // namespace kcli
