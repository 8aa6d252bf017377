// Raw-record field access and the streaming group: reading a stored record's
// bytes must give exactly what reading its decoded document gives (paths,
// values, hashes, and so the groups), checked on fixed edge cases and on a
// fuzzed corpus; `aggregate_streaming` over a real collection, its paths and
// its errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/field_path.h"
#include "engine/engine.h"
#include "pipeline/pipeline.h"
#include "pipeline/raw_field.h"
#include "pipeline/streaming_group.h"
#include "pipeline_support.h"
#include "storage/codec.h"
#include "support/earlier_numbers.h"

namespace halden::pipeline {
namespace {

using test::parse_json;
using test::text;

// Encodes with the storage codec. A failure is recorded and an empty buffer returned, so the
// caller continues.
Bytes encode(const Json& doc) {
  auto b = codec::encode_doc(doc);
  EXPECT_TRUE(b.has_value());
  return b ? *b : Bytes{};
}

// Hashes a decoded value with the same SipHasher13 type the raw path uses, so the two results can
// be compared directly.
std::uint64_t hash_of_json(const Json& v) {
  SipHasher13 h;
  hash_json_value(v, h);
  return h.finish();
}

// The raw reading of `path` against the decoded one: presence, value, index
// value and hash agree.
void expect_same_reading(const Bytes& bytes, const Json& doc, std::string_view path) {
  SCOPED_TRACE(std::string(path));
  const Json* decoded = resolve_field_ref(doc, path);
  const std::optional<RawOwned> raw = extract_raw_field(bytes, path);
  // A raw field must be found exactly when the path resolves in the decoded document.
  ASSERT_EQ(raw.has_value(), decoded != nullptr);
  const std::optional<double> f = raw_field_f64(bytes, path);
  // raw_field_f64 must give a value for every numeric field and for nothing else.
  EXPECT_EQ(f.has_value(), decoded != nullptr && decoded->is_number());
  if (!raw) return;
  // The raw bytes converted back to a value must print the same JSON as the decoded value.
  EXPECT_EQ(text(raw_owned_to_value(*raw)), text(*decoded));
  const std::optional<IndexValue> iv = raw_to_index_value(raw->view());
  ASSERT_TRUE(iv.has_value());
  // The raw index value must match IndexValue::from_json on the decoded value under
  // IndexValueIdentical.
  EXPECT_TRUE(IndexValueIdentical{}(*iv, IndexValue::from_json(*decoded)));
  SipHasher13 h;
  // Hashing a present raw field must succeed and equal the decoded value's hash.
  ASSERT_TRUE(hash_raw_owned(*raw, h));
  EXPECT_EQ(h.finish(), hash_of_json(*decoded));
  if (f) {
    EXPECT_EQ(*f, decoded->as_f64());
  }
}

TEST(RawField, PathsValuesAndHashesAgreeWithTheDecodedDocument) {
  // The document mixes edge values: an integer and a float of equal value, valid and malformed
  // date texts, the largest u64 and the smallest i64, an empty key, nested arrays and an empty
  // array.
  const Json parsed = parse_json(R"({"items": [{"price": 3}, {"price": 4.5}], "a": "text", "n": 7,
      "z": null, "two": 2, "twof": 2.0, "day": "2024-01-05", "bad": "2024-13-99 and more",
      "short": "2024-01-0", "big": 18446744073709551615, "neg": -9223372036854775808,
      "o": {"b": {"c": [1, "x", {"d": true}]}, "": 1}, "arr": [], "t": "2024-03-01T10:00:00+02:00"})");
  const Bytes bytes = encode(parsed);
  // Stored objects list their members sorted: compare with the decoded form.
  const Json doc = *codec::decode_doc(bytes);
  // The paths include misses and unusual forms: "+1" and "-1" as array indexes, a field under a
  // string or a number ("a.b", "n.x"), a trailing empty segment ("o."), a name applied to an array
  // ("items.price") and the empty path. Each must read the same raw as decoded.
  for (const char* path : {"items.0.price", "items.+1.price", "items.price", "items.2", "a", "a.b",
                           "n", "n.x", "z", "two", "twof", "day", "bad", "short", "big", "neg",
                           "o", "o.b.c.2.d", "o.b.c.1", "o.", "o.b.c.-1", "arr", "arr.0", "t",
                           "missing", "", "items"}) {
    expect_same_reading(bytes, doc, path);
  }
  // 2 and 2.0 hash apart (tags 2 and 3), the date as a date, null as u64 0.
  SipHasher13 a, b;
  ASSERT_TRUE(hash_raw_owned(*extract_raw_field(bytes, "two"), a));
  ASSERT_TRUE(hash_raw_owned(*extract_raw_field(bytes, "twof"), b));
  EXPECT_NE(a.finish(), b.finish());
  EXPECT_TRUE(raw_to_index_value(extract_raw_field(bytes, "day")->view())->is_date());
  EXPECT_EQ(raw_to_index_value(extract_raw_field(bytes, "z")->view())->kind(), IndexValue::Kind::Null);
  // Damaged bytes read as nothing.
  for (std::size_t n = 0; n < bytes.size(); n += 7) {
    // A prefix at every seventh length is read by both raw readers and the results discarded.
    // These reads only have to return on cut-off input.
    Bytes part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    (void)extract_raw_field(part, "o.b.c.2.d");
    (void)raw_field_f64(part, "items.1.price");
  }
}

// Paths read together give what each path read alone gives, on whole,
// truncated and damaged records alike (types, lengths and counts flipped),
// each read right after the whole record (whose shape the reader keeps), for
// shared prefixes, repeated paths, array indexes, long keys and objects of
// many members.
TEST(RawField, PathsReadTogetherEqualEachPathReadAlone) {
  JsonObject wide;
  // Twenty members m0 to m19 give an object with many members.
  for (int i = 0; i < 20; ++i) wide.set("m" + std::to_string(i), Json(static_cast<long long>(i)));
  const Json base = parse_json(R"({"items": [{"price": 3}, {"price": 4.5}], "a": "text", "n": 7,
      "o": {"b": {"c": [1, "x", {"d": true}]}, "": 1}, "arr": [], "z": null})");
  JsonObject parsed = base.as_object();
  parsed.set("wide", Json(std::move(wide)));
  // A 70-character key, alongside the short key "s" in the same object.
  const std::string long_key(70, 'k');
  JsonObject with_long;
  with_long.set(long_key, Json("long"));
  with_long.set("s", Json("short"));
  parsed.set("l", Json(std::move(with_long)));
  const Bytes bytes = encode(Json(std::move(parsed)));
  std::vector<std::string> paths = {"items.0.price", "items.+1.price", "items.price", "a", "a.b", "n",
                                    "o", "o.b.c.2.d", "o.b.c.1", "o.", "arr.0", "missing", "", "items",
                                    "z", "n", "wide.m3", "wide.m19", "l." + long_key, "l.s"};
  // Adds the even-numbered members again, so several paths are repeated and share the "wide"
  // prefix.
  for (int i = 0; i < 20; i += 2) paths.push_back("wide.m" + std::to_string(i));
  std::vector<std::string_view> views(paths.begin(), paths.end());
  // RawPaths takes the whole list and fills one slot per path on each read.
  RawPaths together(views);
  std::vector<std::optional<RawField>> got(views.size());
  // For each path the combined read must match find_raw_field alone in presence, type and the
  // exact byte span it points at, including the same data pointer, not just equal contents.
  const auto same = [&](ByteView record) {
    together.read(record, got);
    for (std::size_t k = 0; k < views.size(); ++k) {
      const std::optional<RawField> alone = find_raw_field(record, views[k]);
      ASSERT_EQ(got[k].has_value(), alone.has_value()) << views[k];
      if (!alone) continue;
      EXPECT_EQ(got[k]->type, alone->type) << views[k];
      EXPECT_EQ(got[k]->bytes.data(), alone->bytes.data()) << views[k];
      EXPECT_EQ(got[k]->bytes.size(), alone->bytes.size()) << views[k];
    }
  };
  same(bytes);
  // "items.0.price" must be found on the whole record, so the comparisons below are not all
  // between two misses.
  EXPECT_TRUE(got[0].has_value());
  // At each byte position the test reads the whole record, then the first n bytes, then the record
  // with byte n flipped by each mask. Reading the whole record before each damaged copy, and the
  // damaged copy twice in a row, checks that shape kept from one read does not change what the
  // next read returns.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    same(bytes);
    same(ByteView(bytes).first(n));
    for (const std::uint8_t flip : {0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xFF}) {
      Bytes damaged = bytes;
      damaged[n] ^= flip;
      same(bytes);
      same(damaged);
      same(damaged);
    }
  }
}

// ---- a fuzzed corpus ----

Json random_value(std::mt19937_64& rng, int depth) {
  // At depth 0 or 1 the draw is over eleven cases, which include the array and object cases.
  // Deeper down only the scalar cases 0 to 8 remain, so nesting stays shallow.
  switch (rng() % (depth > 1 ? 9 : 11)) {
    case 0: return Json();
    case 1: return Json(rng() % 2 == 0);
    // Integers -2 to 2.
    case 2: return Json(static_cast<long long>(rng() % 5) - 2);
    // Floats 0, 0.5, 1, 1.5 and 2, so some equal the integers above in value.
    case 3: return Json::from_f64(static_cast<double>(rng() % 5) / 2);
    case 4: return Json(std::string(1, static_cast<char>('a' + rng() % 3)));
    // Either a short valid date text or a malformed one.
    case 5: return Json(rng() % 2 ? "2024-01-0" + std::to_string(1 + rng() % 3) : "2024-13-99x");
    case 6: return Json(18446744073709551615ULL);
    // One text is beyond a double's range and the other is an integer above the int64 maximum.
    case 7: return parse_json(rng() % 2 ? "1e400" : "12345678901234567890");
    case 8: return Json(std::string("2024-01-01T00:00:0") + std::to_string(rng() % 3) + "Z");
    case 9: {
      JsonArray a;
      // Zero to two elements.
      for (std::uint64_t i = rng() % 3; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return Json(std::move(a));
    }
    default: {
      JsonObject o;  // keys in sorted order, as stored bytes give them
      if (rng() % 2) o.set("p", random_value(rng, depth + 1));
      if (rng() % 2) o.set("q", random_value(rng, depth + 1));
      return Json(std::move(o));
    }
  }
}

// Each of "a", "b", "k" and "v" is present unless rng() % 5 is 0.
std::vector<Bytes> corpus(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    JsonObject o;
    for (const char* k : {"a", "b", "k", "v"}) {
      if (rng() % 5 != 0) o.set(k, random_value(rng, 0));
    }
    // Numbers beyond a double's range as files of earlier versions hold them.
    out.push_back(test::encode_as_earlier_versions(Json(std::move(o))));
  }
  return out;
}

Pipeline parse_pipeline(const char* text) {
  auto p = Pipeline::parse(parse_json(text));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().to_string());
  // A spec that fails to parse is recorded as a failure and yields an empty pipeline.
  return p ? std::move(*p) : Pipeline{};
}

// Keys cover a plain field, null, an object with a literal member, a nested path, a constant and
// two $dateHistogram forms. The last spec adds an expression input and $percentile, which the test
// below expects to be neither mergeable nor fed raw.
const char* const kGroups[] = {
    R"([{"$group": {"_id": "$k", "n": {"$count": {}}, "s": {"$sum": "$v"}, "a": {"$avg": "$v"},
        "lo": {"$min": "$v"}, "hi": {"$max": "$v"}, "f": {"$first": "$a"}, "l": {"$last": "$b"},
        "p": {"$push": "$a.p"}, "u": {"$addToSet": "$v"}, "one": {"$sum": 1}}}])",
    R"([{"$group": {"_id": null, "n": {"$sum": 1}, "lo": {"$min": "$k"}, "f": {"$first": "$k.0"}}}])",
    R"([{"$group": {"_id": {"x": "$a", "y": "$k.q", "c": "lit"}, "s": {"$sum": "$b"}}}])",
    R"([{"$group": {"_id": "$a.p", "m": {"$max": "$k"}, "u": {"$addToSet": "$b"}}}])",
    R"([{"$group": {"_id": 5, "n": {"$count": {}}}}])",
    R"([{"$dateHistogram": {"field": "k", "interval": "1d", "accumulators": {"s": {"$sum": "$v"}}}}])",
    R"([{"$dateHistogram": {"field": "a.p", "interval": "month"}}])",
    R"([{"$group": {"_id": "$k", "x": {"$sum": {"$add": ["$v", "$b"]}}, "p": {"$percentile": {"input": "$v", "p": [0.5]}}}}])",
};

// For six seeded corpora of 300 records, three groups are fed the same records per spec: all
// decoded, all raw, and alternating. Each must finalize to exec_group's result over the decoded
// documents.
TEST(StreamingGroup, RawFeedEqualsDecodedFeedOnAFuzzedCorpus) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    const std::vector<Bytes> records = corpus(seed, 300);
    std::vector<Json> docs;
    for (const Bytes& b : records) docs.push_back(*codec::decode_doc(b));
    for (const char* spec : kGroups) {
      SCOPED_TRACE(spec);
      const Pipeline p = parse_pipeline(spec);
      // std::get requires the first stage to be a stage::Group, for the $dateHistogram specs as
      // well.
      const auto& g = std::get<stage::Group>(p.stages[0]);
      StreamingGroup decoded(g.key, g.accumulators), raw(g.key, g.accumulators),
          mixed(g.key, g.accumulators);
      for (std::size_t i = 0; i < records.size(); ++i) {
        decoded.feed(docs[i]);
        raw.feed_raw(records[i]);
        if (i % 2 == 0) {
          mixed.feed(docs[i]);
        } else {
          mixed.feed_raw(records[i]);
        }
      }
      const std::string expected = text(Json(exec_group(docs, g.key, g.accumulators)));
      EXPECT_EQ(text(Json(decoded.finalize())), expected);
      // Only the $percentile spec is expected to be neither mergeable nor read raw. Every other
      // spec must be both.
      const bool readable = std::string_view(spec).find("$percentile") == std::string_view::npos;
      // Folded in four parts of random lengths (one may be empty) and merged.
      StreamingGroup first(g.key, g.accumulators);
      EXPECT_EQ(first.mergeable(), readable);
      if (readable) {
        std::mt19937_64 rng(seed);
        // The cut points 0, three random values below 300, and 300 are sorted into four
        // consecutive ranges. A range is empty when two cuts coincide.
        std::vector<std::size_t> cuts = {0, rng() % 300, rng() % 300, rng() % 300, 300};
        std::sort(cuts.begin(), cuts.end());
        for (std::size_t part = 0; part + 1 < cuts.size(); ++part) {
          StreamingGroup later(g.key, g.accumulators);
          // The first range folds straight into `first`. Each later range folds into a fresh group
          // that is merged into `first` right after, so merges follow record order.
          StreamingGroup& into = part == 0 ? first : later;
          if (part > 0) into.log_sums();
          for (std::size_t i = cuts[part]; i < cuts[part + 1]; ++i) {
            // Within a range every third record is fed decoded and the rest raw.
            if (i % 3 == 0) {
              into.feed(docs[i]);
            } else {
              into.feed_raw(records[i]);
            }
          }
          if (part > 0) first.merge(std::move(later));
        }
        EXPECT_EQ(text(Json(first.finalize())), expected);
      }
      // raw_records counts records consumed raw, so the $percentile spec must report none and
      // every other spec some.
      EXPECT_EQ(raw.raw_records() > 0, readable);
      EXPECT_EQ(text(Json(raw.finalize())), expected);
      EXPECT_EQ(text(Json(mixed.finalize())), expected);
    }
  }
}

TEST(StreamingGroup, EdgeCases) {
  const Pipeline p = parse_pipeline(
      R"([{"$group": {"_id": "$k", "n": {"$count": {}}, "f": {"$first": "$x"}, "lo": {"$min": "$x"}}}])");
  const auto& g = std::get<stage::Group>(p.stages[0]);
  {
    // A group that receives no input finalizes to an empty list, even with no key and no
    // accumulators.
    StreamingGroup empty(g.key, g.accumulators);
    EXPECT_EQ(text(Json(empty.finalize())), "[]");
    StreamingGroup none({}, {});
    EXPECT_EQ(text(Json(none.finalize())), "[]");
  }
  StreamingGroup s(g.key, g.accumulators);
  s.feed_raw(encode(parse_json(R"({"x": null})")));             // missing key: null group
  s.feed(parse_json(R"({"k": null, "x": 4})"));                // null key: the same group
  s.feed_raw(encode(parse_json(R"({"k": 1, "x": 1})")));
  s.feed(parse_json(R"({"k": 1.0})"));                         // 1.0 is another group
  s.feed_raw(encode(parse_json(R"({"k": "2024-01-05"})")));
  s.feed(parse_json(R"({"k": "2024-01-05"})"));                // date-like key: one group
  s.feed_raw(as_bytes(R"({"k": 1, "x": 0})"));                 // JSON text is parsed
  s.feed_raw(as_bytes(R"({"k": 1, "x": )"));                   // broken text counts nowhere
  s.feed_raw(Bytes{0x40, 0x00, 0x00, 0x05});                   // undecodable: the null document
  // The null group counts three records: the missing key, the null key and the undecodable bytes.
  // Its $first is the null from the first record and $min skips that null to give 4. Group 1 takes
  // the raw record and the parsed JSON text (x 1 and 0). The 1.0 and date groups have no x, so
  // they give null. Groups appear in order of first arrival.
  EXPECT_EQ(text(Json(s.finalize())),
            R"([{"_id":null,"n":3,"f":null,"lo":4},{"_id":1,"n":2,"f":1,"lo":0},)"
            R"({"_id":1.0,"n":1,"f":null,"lo":null},{"_id":"2024-01-05","n":2,"f":null,"lo":null}])");
}

// ---- over a collection ----

class StreamingCollection : public ::testing::Test {
 protected:
  // 400 documents: k is 0 to 4 and indexed, v is an integer below 100 or, one time in four, the
  // string "x", and w is 0 to 2.
  void SetUp() override {
    auto db = Halden::open(dir_.path() / "db");
    ASSERT_TRUE(db.has_value());
    auto c = (*db)->get_or_create_collection("t");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->create_index("k").has_value());
    std::mt19937_64 rng(7);
    for (int i = 0; i < 400; ++i) {
      JsonObject o;
      o.set("k", Json(static_cast<long long>(rng() % 5)));
      o.set("v", rng() % 4 == 0 ? Json("x") : Json(static_cast<long long>(rng() % 100)));
      o.set("w", Json(static_cast<long long>(rng() % 3)));
      ASSERT_TRUE((*db)->insert("t", Json(std::move(o))).has_value());
    }
  }
  // The collection reopened, with an empty document cache.
  std::shared_ptr<BTreeCollection> reopen() {
    // db_ is released before the directory is opened again, and the new handle is kept in db_ for
    // later use.
    db_.reset();
    auto db = Halden::open(dir_.path() / "db");
    EXPECT_TRUE(db.has_value());
    db_ = *db;
    return *db_->get_or_create_collection("t");
  }
  // The group over the decoded documents in ascending id order, matched by
  // `filter`.
  static std::string expected(const BTreeCollection& c, const char* filter, const stage::Group& g) {
    std::vector<Json> docs;
    const Query q = *query::parse_query(parse_json(filter));
    EXPECT_TRUE(c.storage()
                    .for_each_value([&](std::uint64_t, ByteView b) {
                      Json d = *codec::decode_doc(b);
                      if (query::matches_value(q, d)) docs.push_back(std::move(d));
                    })
                    .has_value());
    std::stable_sort(docs.begin(), docs.end(), [](const Json& a, const Json& b) {
      return *a.get_u64("_id") < *b.get_u64("_id");
    });
    return text(Json(exec_group(docs, g.key, g.accumulators)));
  }

  test::TempDir dir_;
  std::shared_ptr<Halden> db_;
};

TEST_F(StreamingCollection, EveryPathGivesTheGroupsOfTheDocuments) {
  const Pipeline p = parse_pipeline(
      R"([{"$group": {"_id": "$w", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "hi": {"$max": "$v"}, "f": {"$first": "$v"}}}])");
  const auto& g = std::get<stage::Group>(p.stages[0]);
  std::shared_ptr<BTreeCollection> c = reopen();
  // The cache size is recorded so the end of the test can check that streaming added no decoded
  // documents to it.
  const std::size_t cached_before = c->doc_cache().size();

  StreamingStats st;
  // With no filter all 400 records are fed raw, and no index candidates are used.
  auto all = aggregate_streaming(*c, nullptr, g.key, g.accumulators, &st);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(text(Json(*all)), expected(*c, "{}", g));
  EXPECT_EQ(st.raw_records, 400u);
  EXPECT_FALSE(st.used_candidates);
  const Json empty = parse_json("{}");
  // An empty filter object must give the same groups as no filter.
  auto all2 = aggregate_streaming(*c, &empty, g.key, g.accumulators);
  EXPECT_EQ(text(Json(*all2)), text(Json(*all)));

  // Fully indexed: candidates fed raw, without a test.
  const Json eq = parse_json(R"({"k": 2})");
  // k is indexed, so {"k": 2} is answered by index candidates that are all fed raw, none decoded.
  auto by_k = aggregate_streaming(*c, &eq, g.key, g.accumulators, &st);
  EXPECT_TRUE(st.used_candidates);
  EXPECT_GT(st.raw_records, 0u);
  EXPECT_EQ(st.decoded_records, 0u);
  // Candidates come in ascending id order.
  EXPECT_EQ(text(Json(*by_k)), expected(*c, R"({"k": 2})", g));

  // Partly indexed, with a condition the raw matcher decides.
  const Json mixed = parse_json(R"({"k": {"$in": [1, 3]}, "w": {"$ne": 0}})");
  // Only k is indexed. The condition on w is decided on the candidates by the raw matcher.
  auto m = aggregate_streaming(*c, &mixed, g.key, g.accumulators, &st);
  EXPECT_TRUE(st.used_candidates);
  EXPECT_EQ(text(Json(*m)), expected(*c, R"({"k": {"$in": [1, 3]}, "w": {"$ne": 0}})", g));

  // Not indexed: decoded and matched.
  const Json on_w = parse_json(R"({"w": 1})");
  // w has no index, so the records are scanned rather than taken from candidates.
  auto w = aggregate_streaming(*c, &on_w, g.key, g.accumulators, &st);
  EXPECT_FALSE(st.used_candidates);
  EXPECT_EQ(text(Json(*w)), expected(*c, R"({"w": 1})", g));
  EXPECT_EQ(c->doc_cache().size(), cached_before);
}

// A collection large enough to be folded in parts on the scan pool: every
// path still gives the groups of one sequential feed, float totals to the
// last bit (the values' magnitudes make the order of additions visible).
TEST_F(StreamingCollection, FoldingInPartsGivesTheGroupsOfOneFeed) {
  // 70000 records in an in-memory collection. About a third of the v values are scaled by 1e16 and
  // the rest by 0.1, so a float sum depends on the order of additions, and any regrouping of those
  // additions changes its last bits.
  auto c = BTreeCollection::open_in_memory("big");
  ASSERT_TRUE(c->create_index("k").has_value());
  std::mt19937_64 rng(11);
  for (int i = 0; i < 70000; ++i) {
    JsonObject o;
    o.set("k", Json(static_cast<long long>(rng() % 7)));
    const double magnitude = rng() % 3 == 0 ? 1e16 : 0.1;
    o.set("v", Json::from_f64(magnitude * static_cast<double>(rng() % 1000) / 7));
    o.set("w", Json(static_cast<long long>(rng() % 40)));
    ASSERT_TRUE(c->insert(Json(std::move(o))).has_value());
  }
  c->doc_cache().resize(50);  // a few documents arrive decoded
  const Pipeline p = parse_pipeline(
      R"([{"$group": {"_id": "$w", "s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "lo": {"$min": "$k"},
          "f": {"$first": "$v"}, "l": {"$last": "$k"}, "u": {"$addToSet": "$k"}, "n": {"$count": {}}}}])");
  const auto& g = std::get<stage::Group>(p.stages[0]);
  // No filter, an $in on the indexed k, a $ne on k together with a $gt on w, and a range on the
  // unindexed w.
  for (const char* filter : {"{}", R"({"k": {"$in": [1, 2, 3, 4, 5]}})",
                             R"({"k": {"$ne": 0}, "w": {"$gt": 3}})", R"({"w": {"$lt": 39}})"}) {
    SCOPED_TRACE(filter);
    const Json f = parse_json(filter);
    StreamingStats st;
    auto got = aggregate_streaming(*c, &f, g.key, g.accumulators, &st);
    ASSERT_TRUE(got.has_value());
    // Each filter is compared with one sequential decoded feed in id order.
    EXPECT_EQ(text(Json(*got)), expected(*c, filter, g));
  }
}

// The filter must be checked even when the collection has no records to scan.
TEST_F(StreamingCollection, AFilterThatDoesNotParseFailsEvenOnAnEmptyCollection) {
  const Pipeline p = parse_pipeline(R"([{"$group": {"_id": null}}])");
  const auto& g = std::get<stage::Group>(p.stages[0]);
  // reopen sets db_, which the next line needs to reach a second, empty collection.
  reopen();
  auto c = db_->get_or_create_collection("none");
  ASSERT_TRUE(c.has_value());
  const Json bad = parse_json(R"({"a": {"$bogus": 1}})");
  auto r = aggregate_streaming(**c, &bad, g.key, g.accumulators);
  ASSERT_FALSE(r.has_value());
  // An unknown operator gives an error carrying the "invalid query: " prefix.
  EXPECT_NE(r.error().to_string().find("invalid query: "), std::string::npos);
  auto ok = aggregate_streaming(**c, nullptr, g.key, g.accumulators);
  // Without a filter the same empty collection yields no groups.
  EXPECT_EQ(text(Json(*ok)), "[]");
}

}  // namespace
}  // namespace halden::pipeline
