// The merged document read back by the one reader beside the merge that
// writes it: merge's json of two saved documents reads back to its hosts,
// rows and fleet summaries, and what no merge writes is refused with a
// reason that names the file.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/fleet.h"
#include "model/result_document.h"

#ifndef KESTRUM_DOCUMENTS_DIR
#error "KESTRUM_DOCUMENTS_DIR must name tests/data/documents"
#endif

namespace kcli {
namespace {

using nlohmann::json;

// Reads a document from the test data. A failed read is recorded with EXPECT, as ASSERT cannot be
// used in a function that returns a value; the caller then goes on with an empty text.
std::string saved_text(const std::string& name) {
  const Result<std::string> text = read_document_text(KESTRUM_DOCUMENTS_DIR "/" + name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

// Like saved_text, records a failure and returns a default Document, so the lists built from it
// keep their length and the indexes used in the tests still fit.
Document saved(const std::string& name) {
  Result<Document> d = parse_document(saved_text(name), name);
  EXPECT_TRUE(d.ok()) << name;
  return d.ok() ? *d : Document{};
}

TEST(MergedDocument, ReadsBackWhatMergeWrites) {
  // memory.json measured RND4K Q1T1 Read on tmpfs beside runs-3.json on
  // ext4: a host left out of that test's median.
  const std::vector<Document> docs = {saved("one-run.json"), saved("runs-3.json"),
                                      saved("memory.json")};
  const MergeReport m = merge_documents(docs);
  const std::string text = render_merge(docs, m, TableFormat::json, true);
  const Result<json> j = parse_document_json(text, "m.json");
  ASSERT_TRUE(j.ok());
  // The reading below dereferences its result, so each step up to it is an ASSERT: a failure has
  // to end the test there.
  ASSERT_TRUE(is_merged_document(*j));
  const Result<MergedDocument> f = merged_document_of(*j, "m.json");
  ASSERT_TRUE(f.ok()) << f.error().text;

  // The loop indexes both lists with one counter, so they must be equally long, and the documents
  // must come back in the order they were given to the merge.
  ASSERT_EQ(f->documents.size(), docs.size());
  for (size_t d = 0; d < docs.size(); ++d) {
    // The host is the name merge gave the document, from m.names. The rows and the left-out lists
    // below refer to a document by this same name.
    EXPECT_EQ(f->documents[d].host, m.names[d]);
    EXPECT_EQ(f->documents[d].file, docs[d].file);
    EXPECT_EQ(f->documents[d].started_at, docs[d].started_at);
    // What the host measured, as its own document says it.
    EXPECT_EQ(f->documents[d].dir, docs[d].dir);
    EXPECT_EQ(f->documents[d].fs_type, docs[d].fs_type);
    EXPECT_EQ(f->documents[d].memory, docs[d].memory);
    // A document without a device reads back with an empty device name, not as an error.
    EXPECT_EQ(f->documents[d].device, docs[d].device ? docs[d].device->name : "");
    EXPECT_EQ(f->documents[d].plan.size_mb, docs[d].plan.size_mb);
    EXPECT_EQ(f->documents[d].plan.duration_ms, docs[d].plan.duration_ms);
    EXPECT_EQ(f->documents[d].plan.mask, docs[d].plan.mask);
    EXPECT_EQ(f->documents[d].plan.runs, docs[d].plan.runs);
  }
  EXPECT_EQ(f->documents[2].memory, true);
  ASSERT_EQ(f->rows.size(), m.rows.size());
  for (size_t k = 0; k < m.rows.size(); ++k) {
    const MergedDocument::Row& r = f->rows[k];
    const HostRow& want = m.rows[k];
    SCOPED_TRACE(r.host + " " + kPlan[r.test].label);
    // The report's row holds an index into docs, the document that was read holds the host's name;
    // m.names translates between them.
    EXPECT_EQ(r.host, m.names[want.doc]);
    EXPECT_EQ(r.test, want.test);
    EXPECT_EQ(r.runs, want.record.mbps.n);
    EXPECT_EQ(r.mbps.n, want.record.mbps.n);
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, so the json text has to carry these
    // figures without cutting digits.
    EXPECT_DOUBLE_EQ(r.mbps.median, want.record.mbps.median);
    EXPECT_DOUBLE_EQ(r.mbps.min, want.record.mbps.min);
    EXPECT_DOUBLE_EQ(r.lat_us.max, want.record.lat_us.max);
    EXPECT_EQ(r.below, want.flagged);
    EXPECT_EQ(r.in_median, want.in_median);
    for (int q = 0; q < kQuantileCount; ++q) {
      // The shown percentiles, from the row's histogram; the others unread.
      ASSERT_EQ(r.lat_pct_us[q].has_value(),
                kQuantiles[q].shown && !want.record.histogram.empty());
      // An unset percentile is the expected result for one that is not shown, or where the row has
      // no histogram, and must not be dereferenced. A set one is compared with the value computed
      // afresh from the histogram.
      if (r.lat_pct_us[q]) {
        EXPECT_DOUBLE_EQ(*r.lat_pct_us[q], percentile_us(want.record.histogram, kQuantiles[q].q));
      }
    }
  }
  std::vector<int> tests;
  for (const MergedDocument::Summary& s : f->fleet) {
    tests.push_back(s.test);
    // m.fleet is indexed by test, while f->fleet lists just the tests that have hosts. So the
    // entry is found through s.test, not through the position in the loop.
    const FleetTest& want = m.fleet[static_cast<size_t>(s.test)];
    EXPECT_EQ(s.hosts, want.hosts);
    EXPECT_DOUBLE_EQ(s.mbps.median, want.mbps.median);
    EXPECT_EQ(s.below.size(), want.below.size());
    EXPECT_EQ(s.judged, want.judged);
    // The report keeps the left-out hosts as document indexes and the json as names, so the
    // expected list is translated first.
    std::vector<std::string> left_out;
    for (size_t d : want.left_out) left_out.push_back(m.names[d]);
    EXPECT_EQ(s.left_out, left_out);
    // Two documents measured this test, and memory.json, at index 2, is left out of the median. So
    // hosts is 1, not 2: it counts those in the median.
    if (s.test == plan_index("RND4K Q1T1 Read")) {
      EXPECT_EQ(s.left_out, std::vector<std::string>{m.names[2]});
      EXPECT_EQ(s.hosts, 1);
    }
  }
  // The tests expected in f->fleet, gathered in index order. A vector comparison checks both that
  // the set is the same and that it is sorted.
  std::vector<int> measured;
  for (int i = 0; i < kTestCount; ++i) {
    if (m.fleet[static_cast<size_t>(i)].hosts > 0) measured.push_back(i);
  }
  EXPECT_EQ(tests, measured);  // in plan order, whatever order the keys had
  EXPECT_EQ(f->warnings, m.warnings);
}

// Documents of other tests than the seed's eight, made by the command
// (plans/make.sh): two of the flash profile, one of the mix profile with
// its Mix70, and one of the seed's tests (/1). What merge writes of their
// union reads back test by test, a mix with both its sides, and each
// document with the tests its mask chose from.
TEST(MergedDocument, ReadsBackAnyTests) {
  const std::vector<Document> docs = {saved("memory.json"), saved("plans/flash-a.json"),
                                      saved("plans/mix-a.json"), saved("plans/flash-b.json")};
  const MergeReport m = merge_documents(docs);
  // The seed's eight, then what flash adds, then the mix.
  std::vector<std::string> keys;
  for (const Row& r : m.tests) keys.push_back(fleet_key(r));
  // The order is that of the plans, not of the documents: mix-a.json comes before flash-b.json
  // above, yet the mix stands last. The positions matter below, where fleet[6] is rnd4k-q1t1-read
  // and fleet[8] is seq128k-q32t1-read.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "seq1m-q8t1-read", "seq1m-q8t1-write", "seq1m-q1t1-read",
                      "seq1m-q1t1-write", "rnd4k-q32t1-read", "rnd4k-q32t1-write",
                      "rnd4k-q1t1-read", "rnd4k-q1t1-write", "seq128k-q32t1-read",
                      "seq128k-q32t1-write", "rnd4k-q32t16-read", "rnd4k-q32t16-write",
                      "rnd4k-q1t1-mix70"}));
  const Result<json> j = parse_document_json(render_merge(docs, m, TableFormat::json, true), "m.json");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["schema"], "kestrum-merge/2");
  const Result<MergedDocument> f = merged_document_of(*j, "m.json");
  ASSERT_TRUE(f.ok()) << f.error().text;
  EXPECT_EQ(f->schema, 2);
  // The rows and summaries name a test by its index into this list. The lists must be equal before
  // r.test and want.test can mean the same test.
  EXPECT_EQ(f->tests, m.tests);
  for (size_t d = 0; d < docs.size(); ++d) {
    SCOPED_TRACE(docs[d].file);
    EXPECT_EQ(f->documents[d].plan.rows, docs[d].plan.rows);
    EXPECT_EQ(f->documents[d].plan.mask, docs[d].plan.mask);
  }
  ASSERT_EQ(f->rows.size(), m.rows.size());
  // Set once a mix row has been compared. The loop skips rows of other tests, so without the check
  // after it a merge that lost its mix rows could pass unnoticed.
  bool mix = false;
  for (size_t k = 0; k < m.rows.size(); ++k) {
    const MergedDocument::Row& r = f->rows[k];
    const HostRow& want = m.rows[k];
    SCOPED_TRACE(r.host + " " + row_label(f->tests[static_cast<size_t>(r.test)]));
    EXPECT_EQ(r.test, want.test);
    EXPECT_DOUBLE_EQ(r.mbps.median, want.record.mbps.median);
    if (!m.tests[static_cast<size_t>(r.test)].mix()) continue;
    mix = true;
    // Slot 0 of each side is its throughput, which is why it is added up against mbps below.
    for (int s = 0; s < 3; ++s) {
      EXPECT_DOUBLE_EQ(r.read_side[s].median, want.record.read_side[s].median);
      EXPECT_DOUBLE_EQ(r.write_side[s].median, want.record.write_side[s].median);
    }
    EXPECT_GT(r.read_side[0].median, r.write_side[0].median);  // 70% reads
    // The sides together make up the row's throughput. The sum is held to within 0.02 and not
    // exactly, as each of the three is a figure of its own.
    EXPECT_NEAR(r.read_side[0].median + r.write_side[0].median, r.mbps.median, 0.02);
  }
  EXPECT_TRUE(mix);
  ASSERT_EQ(f->fleet.size(), 4u);  // the tests measured: SEQ128K, RND4K Q1T1 Read, SEQ1M, mix
  for (const MergedDocument::Summary& s : f->fleet) {
    const FleetTest& want = m.fleet[static_cast<size_t>(s.test)];
    SCOPED_TRACE(row_label(f->tests[static_cast<size_t>(s.test)]));
    EXPECT_EQ(s.hosts, want.hosts);
    EXPECT_DOUBLE_EQ(s.mbps.median, want.mbps.median);
  }
  EXPECT_EQ(m.fleet[6].hosts, 3);  // RND4K Q1T1 Read: memory.json, flash-a, flash-b
  EXPECT_EQ(m.fleet[8].hosts, 2);  // SEQ128K Q32T1 Read: the flash documents
  EXPECT_EQ(f->warnings, m.warnings);
}

TEST(MergedDocument, RefusesWhatNoMergeWrites) {
  const Result<json> parsed = parse_document_json(saved_text("merged.json"), "m.json");
  ASSERT_TRUE(parsed.ok());
  // The document has to be accepted as it stands; otherwise the refusals below could come from
  // something other than the change each case makes.
  ASSERT_TRUE(merged_document_of(*parsed, "m.json").ok());
  struct Case {
    const char* what;
    // Makes one change to a copy of the accepted document, in place.
    std::function<void(json&)> spoil;
    // A part of the message, not all of it. Reasons that break off, as in "a count from 1 to",
    // leave out the upper limit or the json library's own words, so that those can change without
    // touching this table.
    const char* reason;
  };
  // A schema above 2 is called newer, while 0 is unknown, since no newer program would explain it.
  // A test has to be the full key of one test: seq1m-q8t1 lacks its direction, and a read pass has
  // no fleet summary. Figures are checked in the rows, in a mix's sides and in the fleet, and the
  // reason says which of them was wrong.
  const Case kCases[] = {
      {"a newer schema", [](json& j) { j["schema"] = "kestrum-merge/3"; },
       "m.json: schema kestrum-merge/3 is newer than this kestrum reads (kestrum-merge/2)"},
      {"schema number 0", [](json& j) { j["schema"] = "kestrum-merge/0"; },
       "m.json: unknown schema kestrum-merge/0"},
      {"an unknown test", [](json& j) { j["rows"][0]["test"] = "seq9m-q1t1-read"; },
       "m.json: unknown test seq9m-q1t1-read"},
      {"a pattern, not one test", [](json& j) { j["rows"][0]["test"] = "seq1m-q8t1"; },
       "m.json: unknown test seq1m-q8t1"},
      {"a fleet of a read pass", [](json& j) {
         // Copies a valid summary under the bad key, so that the key is the one thing to refuse.
         j["fleet"]["seq1m-q1t1-read-pass"] = j["fleet"]["seq1m-q8t1-read"];
       },
       "m.json: unknown test seq1m-q1t1-read-pass"},
      {"a mix side no device gives",
       [](json& j) {
         // The row becomes a mix so that its sides are named in the refusal. The empty iops and
         // lat_us objects leave the median of -5 as the one figure at fault on the write side.
         j["rows"][0]["test"] = "rnd4k-q1t1-mix70";
         j["rows"][0]["write_side"] = {{"mbps", {{"median", -5}}}, {"iops", json::object()},
                                       {"lat_us", json::object()}};
       },
       "m.json: RND4K Q1T1 Mix70 of host-a (write side) is -5"},
      {"no runs", [](json& j) { j["rows"][0]["runs"] = 0; },
       "m.json: SEQ1M Q8T1 Read of host-a: runs is 0, not a count from 1 to"},
      {"runs as text", [](json& j) { j["rows"][0]["runs"] = "1"; },
       "runs is \"1\", not a count"},
      {"a figure no device gives", [](json& j) { j["rows"][0]["mbps"]["max"] = 1e12; },
       "m.json: SEQ1M Q8T1 Read of host-a is 1e+12, not a figure a run can give"},
      {"a negative percentile",
       [](json& j) { j["fleet"]["seq1m-q8t1-read"]["lat_percentiles_us"]["p99"] = -1; },
       "m.json: the fleet's SEQ1M Q8T1 Read is -1"},
      {"no hosts", [](json& j) { j["fleet"]["seq1m-q8t1-read"]["hosts"] = 0; },
       "m.json: the fleet's SEQ1M Q8T1 Read: hosts is 0"},
      {"no rows", [](json& j) { j.erase("rows"); }, "m.json: malformed merged document: "},
      {"a document without its file", [](json& j) { j["documents"][0].erase("file"); },
       "m.json: malformed merged document: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, or the changes would pile up and a later case could be refused
    // for an earlier one's reason.
    json j = *parsed;
    c.spoil(j);
    const Result<MergedDocument> f = merged_document_of(j, "m.json");
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().text.find(c.reason), std::string::npos) << f.error().text;
    // The message must stay on one line, even where it quotes a value from the document or the
    // json library's error.
    EXPECT_EQ(f.error().text.find('\n'), std::string::npos);
  }
}

// Recognising a merged document is kept apart from being able to read it. kestrum-merge/7 is
// recognised here, so that merged_document_of can answer that it is newer instead of its being
// taken for another kind of document. The name must end in a number and nothing more, so an empty
// number and 1x fail. A schema that is not text, a missing one, and a root that is not an object
// all give false and must not throw.
TEST(MergedDocument, NamedByItsSchemaAlone) {
  const struct {
    json j;
    bool merged;
  } kCases[] = {
      {json{{"schema", "kestrum-merge/1"}}, true},
      {json{{"schema", "kestrum-merge/7"}}, true},
      {json{{"schema", "kestrum-merge/"}}, false},
      {json{{"schema", "kestrum-merge/1x"}}, false},
      {json{{"schema", "kestrum-result/1"}}, false},
      {json{{"schema", 1}}, false},
      {json::object(), false},
      {json::array({"kestrum-merge/1"}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.j.dump());
    EXPECT_EQ(is_merged_document(c.j), c.merged);
  }
}

}  // namespace
}  // namespace kcli
