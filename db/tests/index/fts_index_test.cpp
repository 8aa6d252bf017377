// The full-text index of blob objects: BM25 ranking, the record and posting
// bookkeeping, the file (exact form, reading rules, corrupt files set aside),
// persistence failures and the ranking settings.
#include "index/fts_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "index/flat_text_map.h"
#include "index/fts.h"
#include "power_cut.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;

FtsIndex open_index(const TempDir& dir) {
  Result<FtsIndex> ix = FtsIndex::open(dir.path());
  EXPECT_TRUE(ix.has_value()) << ix.error().to_string();
  return std::move(ix).value_or(FtsIndex());
}

// A deferred index in a fresh directory: changes do not touch the disk.
struct Deferred {
  TempDir dir;
  FtsIndex ix = open_index(dir);
  Deferred() { ix.set_deferred(true); }
  void put(std::string_view bucket, std::string_view key, std::string_view text) {
    ASSERT_TRUE(ix.index_document(bucket, key, text).has_value());
  }
};

double score_of(const std::vector<SearchResult>& results, std::string_view key) {
  for (const auto& r : results) {
    if (r.key == key) return r.score;
  }
  return std::nan("");
}

double bm25(double idf, double tf, double dl, double avgdl) {
  const double k1 = 1.2, b = 0.75;
  return idf * (((k1 + 1) * tf) / (k1 * ((1 - b) + (dl / avgdl) * b) + tf));
}

TEST(FtsIndex, Bm25Scores) {
  Deferred d;
  d.put("b", "one", "apple banana");
  d.put("b", "two", "apple cherry cherry");
  d.put("c", "three", "durian");
  // N = 3, total = 6, avgdl = 2.
  const auto r = d.ix.search("cherry", std::nullopt, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bucket, "b");
  EXPECT_EQ(r[0].key, "two");
  const double idf_cherry = std::log((3 - 1 + 0.5) / (1 + 0.5) + 1);
  EXPECT_DOUBLE_EQ(r[0].score, bm25(idf_cherry, 2, 3, 2));

  const auto both = d.ix.search("apple cherry", std::nullopt, 10);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].key, "two");  // best first
  const double idf_apple = std::log((3 - 2 + 0.5) / (2 + 0.5) + 1);
  EXPECT_DOUBLE_EQ(score_of(both, "one"), bm25(idf_apple, 1, 2, 2));
  EXPECT_DOUBLE_EQ(score_of(both, "two"), bm25(idf_apple, 1, 3, 2) + bm25(idf_cherry, 2, 3, 2));

  // A repeated query word counts twice.
  const auto twice = d.ix.search("cherry cherry", std::nullopt, 10);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_DOUBLE_EQ(twice[0].score, 2 * r[0].score);

  // A bucket filter restricts who scores, not N, df or avgdl.
  const auto in_b = d.ix.search("apple cherry durian", "b", 10);
  ASSERT_EQ(in_b.size(), 2u);
  const auto all = d.ix.search("apple cherry durian", std::nullopt, 10);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_DOUBLE_EQ(score_of(in_b, "one"), score_of(all, "one"));
  EXPECT_DOUBLE_EQ(score_of(in_b, "two"), score_of(all, "two"));
  EXPECT_TRUE(d.ix.search("apple", "nobucket", 10).empty());

  // Limits, stop words, unknown terms.
  EXPECT_TRUE(d.ix.search("apple", std::nullopt, 0).empty());
  EXPECT_EQ(d.ix.search("apple", std::nullopt, 1).size(), 1u);
  EXPECT_EQ(d.ix.search("apple", std::nullopt, 100).size(), 2u);
  EXPECT_TRUE(d.ix.search("the and of", std::nullopt, 10).empty());
  EXPECT_TRUE(d.ix.search("  --  ", std::nullopt, 10).empty());
  EXPECT_TRUE(d.ix.search("zebra", std::nullopt, 10).empty());
}

TEST(FtsIndex, ReindexAndRemoveKeepTheBookkeeping) {
  Deferred d;
  d.put("b", "k", "red green red");
  d.put("b", "k", "green blue");  // replaces the earlier text
  EXPECT_EQ(d.ix.doc_count(), 1u);
  EXPECT_EQ(d.ix.total_term_count(), 2u);
  EXPECT_TRUE(d.ix.postings_of("red").empty());
  ASSERT_EQ(d.ix.postings_of("green").size(), 1u);
  EXPECT_EQ(d.ix.postings_of("green")[0], (Posting{"b\tk", 1, {0}}));
  const DocInfo* info = d.ix.doc("b\tk");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->total_terms, 2u);
  EXPECT_EQ(info->text_bytes, 10u);

  d.put("b", "other", "blue blue sky");
  EXPECT_EQ(d.ix.total_term_count(), 5u);
  EXPECT_EQ(d.ix.postings_of("blue")[1], (Posting{"b\tother", 2, {0, 1}}));

  // A text without terms removes the object and its share of the total.
  d.put("b", "k", "the of and");
  EXPECT_EQ(d.ix.doc("b\tk"), nullptr);
  EXPECT_TRUE(d.ix.postings_of("green").empty());
  EXPECT_EQ(d.ix.total_term_count(), 3u);
  EXPECT_EQ(d.ix.doc_count(), 1u);
  // An object never indexed gets no record.
  d.put("b", "never", "");
  EXPECT_EQ(d.ix.doc("b\tnever"), nullptr);

  // Removing an object that is not indexed changes nothing but sets dirty.
  d.ix.set_dirty(false);
  ASSERT_TRUE(d.ix.remove_document("b", "absent").has_value());
  EXPECT_TRUE(d.ix.dirty());
  EXPECT_EQ(d.ix.total_term_count(), 3u);

  ASSERT_TRUE(d.ix.remove_document("b", "other").has_value());
  EXPECT_EQ(d.ix.doc_count(), 0u);
  EXPECT_EQ(d.ix.term_count(), 0u);
  EXPECT_EQ(d.ix.total_term_count(), 0u);
  EXPECT_TRUE(d.ix.search("blue", std::nullopt, 10).empty());
}

// Terms that share their first 8 bytes, or are prefixes of each other, group
// apart, ascending, each with its own positions.
TEST(FtsIndex, TermsSharingALongPrefixGroupApart) {
  Deferred d;
  d.put("b", "k", "1234567891 12345678 1234567890 12345678 123456789 1234567891");
  const DocInfo* info = d.ix.doc("b\tk");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->terms, (std::vector<std::string>{"12345678", "123456789", "1234567890",
                                                   "1234567891"}));
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"12345678", {1, 3}}, {"123456789", {4}}, {"1234567890", {2}}, {"1234567891", {0, 5}}};
  for (const auto& [term, positions] : cases) {
    const auto postings = d.ix.postings_of(term);
    ASSERT_EQ(postings.size(), 1u) << term;
    EXPECT_EQ(postings[0].positions, positions) << term;
  }
}

TEST(FtsIndex, RemoveBucket) {
  Deferred d;
  d.put("a", "1", "shared words here");
  d.put("a", "2", "shared more");
  d.put("a", "3", "shared");
  d.put("b", "1", "shared words");
  ASSERT_TRUE(d.ix.remove_bucket("a", [](std::string_view key) { return key != "2"; }).has_value());
  EXPECT_EQ(d.ix.doc_count(), 2u);
  EXPECT_NE(d.ix.doc("a\t2"), nullptr);
  ASSERT_TRUE(d.ix.remove_bucket("a").has_value());
  EXPECT_EQ(d.ix.doc_count(), 1u);
  const auto r = d.ix.search("shared words more", std::nullopt, 10);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].bucket, "b");
  EXPECT_EQ(d.ix.total_term_count(), 2u);
  EXPECT_TRUE(d.ix.postings_of("more").empty());
}

// The flat map behind the postings agrees with a reference map through
// random inserts and erases (erases shift probe runs back and move the last
// entry into the freed place).
TEST(FlatTextMap, AgreesWithAReferenceMap) {
  FlatTextMap<int> map;
  std::map<std::string, int> reference;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 4000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 300);
    if (rng() % 3 == 0) {
      const std::uint32_t at = map.find(key);
      ASSERT_EQ(at != map.kNone, reference.erase(key) == 1) << key;
      if (at != map.kNone) map.erase(at);
    } else {
      map[key] = step;
      reference[key] = step;
    }
    if (step % 97 != 0) continue;
    ASSERT_EQ(map.size(), reference.size());
    for (int k = 0; k < 300; ++k) {
      const std::string probe = "k" + std::to_string(k);
      const std::uint32_t at = map.find(probe);
      const auto it = reference.find(probe);
      ASSERT_EQ(at != map.kNone, it != reference.end()) << probe;
      if (at != map.kNone) {
        EXPECT_EQ(map.entries()[at].value, it->second) << probe;
      }
    }
  }
}

// The exact file of a one-term index (one term keeps the map order fixed).
TEST(FtsIndexFile, ExactFormAndRoundTrip) {
  TempDir dir;
  {
    FtsIndex ix = open_index(dir);
    EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.json"));             // nothing written yet
    ASSERT_TRUE(ix.index_document("b", "k", "hello Hello").has_value());  // not deferred
    EXPECT_FALSE(ix.dirty());
    EXPECT_TRUE(stdfs::exists(dir / "_fts" / "index.log"));  // saved to the log
    EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.json"));
    ASSERT_TRUE(ix.persist().has_value());
    EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.log"));
  }
  EXPECT_EQ(test::read_text(dir / "_fts" / "index.json"),
            R"({"postings":{"hello":[{"doc_id":"b\tk","frequency":2,"positions":[0,1]}]},)"
            R"("docs":{"b\tk":{"bucket":"b","key":"k","total_terms":2,"text_bytes":11,)"
            R"("terms":["hello"]}},"total_term_count":2})");
  EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.json.tmp"));

  // A larger index reads back to the same postings, records and scores.
  std::vector<SearchResult> before;
  {
    FtsIndex ix = open_index(dir);
    ix.set_deferred(true);
    std::mt19937_64 rng(5);
    const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};
    for (int i = 0; i < 60; ++i) {
      std::string text;
      for (int k = 0; k < 1 + i % 7; ++k) text += std::string(words[rng() % 7]) + " ";
      ASSERT_TRUE(
          ix.index_document(i % 2 ? "odd" : "even", "key" + std::to_string(i), text).has_value());
    }
    ASSERT_TRUE(ix.persist().has_value());
    before = ix.search("alpha delta golf", std::nullopt, 100);
    FtsIndex again = open_index(dir);
    EXPECT_EQ(again.serialize().size(), ix.serialize().size());
    EXPECT_EQ(again.doc_count(), ix.doc_count());
    EXPECT_EQ(again.total_term_count(), ix.total_term_count());
    for (const char* w : words) {
      EXPECT_EQ(again.postings_of(fts::stem(w)), ix.postings_of(fts::stem(w))) << w;
    }
    const auto after = again.search("alpha delta golf", std::nullopt, 100);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& r : before) EXPECT_DOUBLE_EQ(score_of(after, r.key), r.score) << r.key;
  }
}

// An index whose file spans many pieces is written whole exactly as
// `serialize` gives it (keys and terms that need escapes included) and reads
// back; a writer whose hand-over fails stops there with that error.
TEST(FtsIndexFile, WrittenInPieces) {
  TempDir dir;
  FtsIndex ix = open_index(dir);
  ix.set_deferred(true);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (int k = 0; k < 60; ++k) {
      text += "w" + std::to_string(rng() % 4000) + (k % 20 == 0 ? "\xC3\xB8 " : " ");
    }
    const std::string key = (i % 3 == 0 ? "q\"" : "k") + std::to_string(i);
    ASSERT_TRUE(ix.index_document(i % 2 ? "odd" : "even\n", key, text).has_value());
  }
  const std::string text = ix.serialize();
  ASSERT_GT(text.size(), std::size_t{4} << 20);
  ASSERT_TRUE(ix.persist().has_value());
  EXPECT_EQ(test::read_text(dir / "_fts" / "index.json"), text);
  FtsIndex again = open_index(dir);
  EXPECT_EQ(again.doc_count(), ix.doc_count());
  EXPECT_EQ(again.term_count(), ix.term_count());
  EXPECT_EQ(again.serialize().size(), text.size());
  EXPECT_EQ(again.postings_of("w17"), ix.postings_of("w17"));

  int calls = 0;
  std::string written;
  const Status st = ix.write_json([&](std::string_view piece) -> Status {
    if (++calls == 3) return fail(Error::Io(ENOSPC));
    written += piece;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().os_error(), ENOSPC);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(written, text.substr(0, written.size()));
}

void write_index_file(const TempDir& dir, std::string_view text) {
  stdfs::create_directories(dir / "_fts");
  test::write_all(dir / "_fts" / "index.json", as_bytes(text));
}

TEST(FtsIndexFile, ReadingRules) {
  // Unknown members ignored; "total_term_count" absent or 0 takes the sum;
  // "text_bytes" and "terms" may be absent.
  for (const char* total : {"", R"(,"total_term_count":0)"}) {
    TempDir dir;
    write_index_file(dir, std::string(R"({"extra":[1],"postings":{"cat":[{"doc_id":"b\tx",)"
                                      R"("frequency":1,"positions":[0],"more":true}]},)"
                                      R"("docs":{"b\tx":{"bucket":"b","key":"x",)"
                                      R"("total_terms":3},"b\ty":{"bucket":"b","key":"y",)"
                                      R"("total_terms":4,"terms":[]}})") +
                              total + "}");
    FtsIndex ix = open_index(dir);
    EXPECT_EQ(ix.doc_count(), 2u);
    EXPECT_EQ(ix.total_term_count(), 7u) << total;
    EXPECT_EQ(ix.doc("b\tx")->text_bytes, 0u);
    EXPECT_EQ(ix.search("cat", std::nullopt, 5).size(), 1u);
    // A record without a term list: its removal scans every posting list.
    ix.set_deferred(true);
    ASSERT_TRUE(ix.remove_document("b", "x").has_value());
    EXPECT_EQ(ix.term_count(), 0u);
    EXPECT_EQ(ix.total_term_count(), 4u);
  }
  // Records with no tokens at all still score without dividing by zero.
  {
    TempDir dir;
    write_index_file(dir, R"({"postings":{"cat":[{"doc_id":"b\tx","frequency":1,)"
                          R"("positions":[0]}]},"docs":{"b\tx":{"bucket":"b","key":"x",)"
                          R"("total_terms":0,"terms":["cat"]}},"total_term_count":0})");
    FtsIndex ix = open_index(dir);
    const auto r = ix.search("cat", std::nullopt, 5);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(std::isfinite(r[0].score));
    EXPECT_GT(r[0].score, 0);
  }
}

TEST(FtsIndexFile, CorruptFilesAreSetAside) {
  const std::string ok_posting = R"({"doc_id":"b\tx","frequency":1,"positions":[0]})";
  const std::string ok_doc = R"({"bucket":"b","key":"x","total_terms":1})";
  auto file = [](const std::string& posting, const std::string& doc) {
    return R"({"postings":{"cat":[)" + posting + R"(]},"docs":{"b\tx":)" + doc + "}}";
  };
  const std::string cases[] = {
      "not json",
      "",
      file(ok_posting, ok_doc) + " x",  // trailing characters
      "[]",
      R"({"docs":{}})",
      R"({"postings":{}})",
      R"({"postings":{},"docs":{},"total_term_count":-1})",
      R"({"postings":{},"docs":{},"total_term_count":null})",
      file(R"({"doc_id":"b\tx","frequency":1})", ok_doc),  // no positions
      file(R"({"doc_id":"b\tx","frequency":1.0,"positions":[0]})", ok_doc),
      file(R"({"doc_id":"b\tx","frequency":4294967296,"positions":[0]})", ok_doc),
      file(R"({"doc_id":"b\tx","frequency":1,"positions":[-1]})", ok_doc),
      file(R"({"doc_id":7,"frequency":1,"positions":[0]})", ok_doc),
      file(ok_posting, R"({"bucket":"b","total_terms":1})"),
      file(ok_posting, R"({"bucket":"b","key":"x","total_terms":1,"terms":[1]})"),
      file(ok_posting, R"({"bucket":"b","key":"x","total_terms":1,"text_bytes":1.5})"),
      R"({"postings":{"cat":{}},"docs":{}})",
  };
  for (const std::string& text : cases) {
    TempDir dir;
    write_index_file(dir, text);
    testing::internal::CaptureStderr();
    FtsIndex ix = open_index(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string path = (dir / "_fts" / "index.json").string();
    EXPECT_EQ(err.rfind("[fts] " + path + " is corrupt (", 0), 0u) << text << "\n" << err;
    EXPECT_NE(err.find("); starting with an empty FTS index\n"), std::string::npos) << err;
    EXPECT_EQ(ix.doc_count(), 0u);
    EXPECT_EQ(ix.term_count(), 0u);
    EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.json"));
    EXPECT_EQ(test::read_text(dir / "_fts" / "index.json.corrupt"), text);
  }
}

TEST(FtsIndexFile, OpenFailures) {
  {
    // "_fts" cannot be made: a file is in the way.
    TempDir dir;
    test::write_all(dir / "_fts", as_bytes("x"));
    const auto ix = FtsIndex::open(dir.path());
    ASSERT_FALSE(ix.has_value());
    EXPECT_EQ(ix.error().kind(), ErrorKind::Io);
  }
  {
    // "index.json" exists but cannot be read.
    TempDir dir;
    stdfs::create_directories(dir / "_fts" / "index.json");
    const auto ix = FtsIndex::open(dir.path());
    ASSERT_FALSE(ix.has_value());
    EXPECT_EQ(ix.error().kind(), ErrorKind::Io);
  }
}

TEST(FtsIndexFile, FailedWriteKeepsTheChangeAndStaysDirty) {
  TempDir dir;
  FtsIndex ix = open_index(dir);
  // A folder holding a file where the log's temporary file goes makes its
  // creation fail.
  stdfs::create_directories(dir / "_fts" / "index.log.tmp" / "x");
  auto st = ix.index_document("b", "first", "stored words");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(ix.dirty());
  EXPECT_EQ(ix.search("stored", std::nullopt, 5).size(), 1u);
  EXPECT_EQ(open_index(dir).doc_count(), 0u);
  stdfs::remove_all(dir / "_fts" / "index.log.tmp");
  ASSERT_TRUE(ix.index_document("b", "second", "more words").has_value());
  EXPECT_EQ(open_index(dir).doc_count(), 2u);

  // A failed whole write leaves the file and the log as they were.
  stdfs::create_directories(dir / "_fts" / "index.json.tmp" / "x");
  st = ix.persist();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), ErrorKind::Io);
  EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.json"));
  EXPECT_EQ(open_index(dir).doc_count(), 2u);
  // Once writes work again, the next persist writes everything.
  stdfs::remove_all(dir / "_fts" / "index.json.tmp");
  ASSERT_TRUE(ix.persist().has_value());
  EXPECT_FALSE(stdfs::exists(dir / "_fts" / "index.log"));
  EXPECT_EQ(open_index(dir).doc_count(), 2u);
}

// What an index holds for the given keys of bucket "b", term by term.
std::string dump(const FtsIndex& ix, const std::vector<std::string>& keys) {
  std::string out = std::to_string(ix.doc_count()) + " docs, " +
                    std::to_string(ix.total_term_count()) + " tokens, " +
                    std::to_string(ix.term_count()) + " terms;";
  for (const std::string& key : keys) {
    const std::string id = "b\t" + key;
    const DocInfo* d = ix.doc(id);
    if (d == nullptr) continue;
    out += " " + key + "/" + std::to_string(d->total_terms) + "/" + std::to_string(d->text_bytes);
    for (const std::string& term : d->terms) {
      for (const Posting& p : ix.postings_of(term)) {
        if (p.doc_id != id) continue;
        out += " " + term + "@";
        for (std::uint32_t pos : p.positions) out += std::to_string(pos) + ",";
      }
    }
  }
  return out;
}

// Changes saved to the log after a whole write read back over that file; a
// cut-off last record is dropped and the next save appends after the intact
// ones; a log that does not continue the file on disk is ignored.
TEST(FtsIndexLog, ChangesReplayOverTheWholeFile) {
  const std::vector<std::string> keys = {"k0", "k1", "k2", "k3", "k4"};
  TempDir dir;
  FtsIndex ix = open_index(dir);
  ASSERT_TRUE(ix.index_document("b", "k0", "alpha beta alpha").has_value());
  ASSERT_TRUE(ix.index_document("b", "k1", "gamma delta").has_value());
  ASSERT_TRUE(ix.persist().has_value());
  ASSERT_TRUE(ix.index_document("b", "k2", "alpha gamma epsilon").has_value());
  ASSERT_TRUE(ix.index_document("b", "k0", "beta beta zeta").has_value());  // replaced
  ASSERT_TRUE(ix.remove_document("b", "k1").has_value());
  ASSERT_TRUE(ix.index_document("b", "k3", "the").has_value());  // no terms
  ASSERT_TRUE(ix.index_document("c", "k4", "other bucket").has_value());
  ASSERT_TRUE(ix.remove_bucket("c").has_value());
  const std::string json = test::read_text(dir / "_fts" / "index.json");
  EXPECT_EQ(dump(open_index(dir), keys), dump(ix, keys));
  const auto scores = ix.search("alpha beta zeta", std::nullopt, 10);
  const auto again = open_index(dir).search("alpha beta zeta", std::nullopt, 10);
  ASSERT_EQ(again.size(), scores.size());
  for (const auto& r : scores) EXPECT_DOUBLE_EQ(score_of(again, r.key), r.score) << r.key;

  // The last record cut short: the state before it, and appends go on after
  // the intact records.
  const stdfs::path log = dir / "_fts" / "index.log";
  const std::uintmax_t whole = stdfs::file_size(log);
  {
    FtsIndex before = open_index(dir);
    ASSERT_TRUE(before.index_document("b", "k4", "appended later").has_value());
    stdfs::resize_file(log, stdfs::file_size(log) - 3);
    FtsIndex cut = open_index(dir);
    EXPECT_EQ(dump(cut, keys), dump(ix, keys));
    ASSERT_TRUE(cut.index_document("b", "k4", "appended again").has_value());
    EXPECT_GT(stdfs::file_size(log), whole);
    FtsIndex reopened = open_index(dir);
    EXPECT_EQ(dump(reopened, keys), dump(cut, keys));
    EXPECT_EQ(reopened.doc("b\tk4")->text_bytes, 14u);
  }

  // "index.json" rewritten by a writer that does not know the log.
  test::write_all(dir / "_fts" / "index.json", as_bytes(json + " "));
  testing::internal::CaptureStderr();
  FtsIndex stale = open_index(dir);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[fts] " + log.string() + " does not continue " +
                     (dir / "_fts" / "index.json").string() + "; ignored\n");
  EXPECT_EQ(stale.doc_count(), 2u);  // k0 and k1 as written whole
  ASSERT_TRUE(stale.index_document("b", "k2", "fresh log").has_value());
  EXPECT_EQ(open_index(dir).doc_count(), 3u);
}

// Power cuts between any two changes of saves to the log and of whole
// writes: the reopened index holds what the last acknowledged step left, or
// what the step in flight would have.
TEST(FtsIndexLog, EveryCutPointRecoversAnAcknowledgedState) {
  struct Step {
    const char* key;   // nullptr: a whole write
    const char* text;  // nullptr: removal
  };
  const std::vector<Step> steps = {
      {"a", "red green blue"}, {"b", "green green"}, {nullptr, nullptr}, {"a", "blue only"},
      {"b", nullptr},          {"c", "cyan red"},    {nullptr, nullptr}, {"c", "cyan again"},
  };
  const std::vector<std::string> keys = {"a", "b", "c"};
  const auto run = [&](FtsIndex& ix, std::size_t n) {
    std::size_t done = 0;
    for (; done < n; ++done) {
      const Step& s = steps[done];
      const Status st = s.key == nullptr ? ix.persist()
                        : s.text == nullptr ? ix.remove_document("b", s.key)
                                            : ix.index_document("b", s.key, s.text);
      if (!st) break;
    }
    return done;
  };
  // What the index holds after the first n steps, built in memory.
  const auto expected = [&](std::size_t n) {
    TempDir dir;
    FtsIndex ix = open_index(dir);
    ix.set_deferred(true);
    run(ix, n);
    return dump(ix, keys);
  };
  std::uint64_t total;
  {
    TempDir dir;
    fs::PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    FtsIndex ix = open_index(dir);
    ASSERT_EQ(run(ix, steps.size()), steps.size());
    total = disk.changes();
  }
  ASSERT_GT(total, 30u);
  for (std::uint64_t n = 0; n <= total + 1; ++n) {
    for (std::uint64_t seed = 0; seed < test::power_cut_seeds(2); ++seed) {
      TempDir dir;
      fs::PowerCutFileSystem disk(n * 7919 + seed);
      fs::UseFileSystem use(disk);
      std::size_t acked = 0;
      {
        auto ix = FtsIndex::open(dir.path());
        if (ix) {
          disk.cut_after(n);
          acked = run(*ix, steps.size());
        }
      }
      ASSERT_TRUE(disk.restart());
      testing::internal::CaptureStderr();
      const std::string got = dump(open_index(dir), keys);
      testing::internal::GetCapturedStderr();
      SCOPED_TRACE("cut after " + std::to_string(n) + " changes, seed " +
                   std::to_string(disk.seed()) + ", " + std::to_string(acked) +
                   " steps acknowledged; restart: " + disk.last_restart());
      EXPECT_TRUE(got == expected(acked) ||
                  got == expected(std::min(acked + 1, steps.size())))
          << got;
    }
  }
}

TEST(FtsSettings, ParseTable) {
  struct Case {
    const char* text;  // nullptr: absent
    double k1, b;
  };
  const Case cases[] = {
      {nullptr, 1.2, 0.75}, {"0", 1.2, 0},        {"-1", 1.2, 0.75},  {"abc", 1.2, 0.75},
      {"1.5", 1.5, 0.75},   {"-0.1", 1.2, 0.75},  {"0.5", 0.5, 0.5},  {"1", 1, 1},
      {"+2", 2, 0.75},      {"2e0", 2, 0.75},     {".5", 0.5, 0.5},   {"5.", 5, 0.75},
      {"1E-1", 0.1, 0.1},   {" 1", 1.2, 0.75},    {"1 ", 1.2, 0.75},  {"inf", 1.2, 0.75},
      {"NaN", 1.2, 0.75},   {"1e400", 1.2, 0.75}, {"1e-400", 1.2, 0}, {"0x1", 1.2, 0.75},
      {"", 1.2, 0.75},      {"e5", 1.2, 0.75},    {"1e", 1.2, 0.75},  {"1,5", 1.2, 0.75},
  };
  for (const auto& c : cases) {
    const auto v = c.text ? std::optional<std::string_view>(c.text) : std::nullopt;
    EXPECT_DOUBLE_EQ(fts::parse_bm25_k1(v), c.k1) << (c.text ? c.text : "(absent)");
    EXPECT_DOUBLE_EQ(fts::parse_bm25_b(v), c.b) << (c.text ? c.text : "(absent)");
  }
}

TEST(FtsSettings, ReadOnceAndBZeroIgnoresLength) {
  test::expect_in_fresh_process([]() -> std::string {
    setenv("HALDEN_FTS_K1", "2", 1);
    setenv("HALDEN_FTS_B", "0", 1);
    TempDir dir;
    auto ix = FtsIndex::open(dir.path());
    if (!ix) return "open failed";
    ix->set_deferred(true);
    (void)ix->index_document("b", "short", "cat");
    (void)ix->index_document("b", "long", "cat dog bird fish mouse horse");
    const auto r = ix->search("cat", std::nullopt, 10);
    setenv("HALDEN_FTS_K1", "3", 1);  // later changes have no effect
    if (fts::bm25_k1() != 2 || fts::bm25_b() != 0) return "settings not read once";
    if (r.size() != 2 || r[0].score != r[1].score) return "document length changed scores";
    return "";
  });
}

}  // namespace
}  // namespace halden
