// Index management on a collection: creation (idempotence, refusals,
// values read from the stored bytes), listing, dropping, the metadata file,
// and builds that writers run through.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "failing_fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::parse_json;
using test::TempDir;

std::vector<std::string> names(const std::vector<IndexInfo>& list) {
  std::vector<std::string> out;
  for (const IndexInfo& i : list) out.push_back(i.name + ":" + i.index_type);
  return out;
}

std::uint64_t count(const BTreeCollection& c, const char* query) {
  auto n = c.count_matching(parse_json(query));
  EXPECT_TRUE(n.has_value()) << query;
  return n.value_or(0);
}

void insert_all(BTreeCollection& c, const std::vector<const char*>& docs) {
  for (const char* d : docs) ASSERT_TRUE(c.insert(parse_json(d)).has_value()) << d;
}

TEST(BTreeCollectionIndexTest, CreationIsIdempotentAndAUniqueOverAPlainIndexIsRefused) {
  TempDir dir;
  auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(false));
  insert_all(*c, {R"({"f": 1, "g": 1})", R"({"f": 1.0, "g": 2})", R"({"g": 2})"});
  ASSERT_TRUE(c->create_index("f"));
  ASSERT_TRUE(c->create_index("f"));
  auto refused = c->create_unique_index("f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "index already exists: f");
  EXPECT_EQ(names(c->list_indexes()), std::vector<std::string>{"f:field"});
  // The integer 1 and the float 1.0 share one entry holding both ids.
  const IndexEntries entries = BTreeCollectionTestAccess::field_entries(*c, "f");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second.size(), 2u);
  EXPECT_EQ(count(*c, R"({"f": 1})"), 2u);

  ASSERT_TRUE(c->create_unique_index("u"));  // no document has "u": nothing collides
  ASSERT_TRUE(c->create_unique_index("u"));
  ASSERT_TRUE(c->create_index("u"));  // a unique index is a field index already
  EXPECT_EQ(names(c->list_indexes()), (std::vector<std::string>{"f:field", "u:unique"}));
  EXPECT_EQ(test::read_text(dir / "c.idx"),
            R"({"version":1,"indexes":[{"name":"f","index_type":"field","fields":["f"],"unique":false},)"
            R"({"name":"u","index_type":"unique","fields":["u"],"unique":true}],)"
            R"("collection":"c","generation":2})");
}

TEST(BTreeCollectionIndexTest, AUniqueBuildOverARepeatedValueChangesNothing) {
  struct Case {
    std::vector<const char*> docs;
    bool refused;
  };
  for (const Case& k : std::vector<Case>{
           {{R"({"f": 5})", R"({"x": 1})", R"({"f": 5})"}, true},
           {{R"({"f": null})", R"({"f": null})"}, true},
           {{R"({"f": 1})", R"({"f": 1.0})"}, true},
           {{R"({"x": 1})", R"({"x": 2})", R"({"f": {"a": 1}})", R"({"f": "{\"a\":1}"})"}, true},
           {{R"({"x": 1})", R"({"x": 2})", R"({"f": [1]})", R"({"f": 1})"}, false},
       }) {
    for (bool disk_first : {false, true}) {
      TempDir dir;
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      insert_all(*c, k.docs);
      ASSERT_TRUE(c->create_index("g"));
      const std::string metadata = test::read_text(dir / "c.idx");
      auto r = c->create_unique_index("f");
      EXPECT_EQ(r.has_value(), !k.refused) << k.docs.front();
      if (r) continue;
      EXPECT_EQ(r.error().to_string(), "unique constraint violated: field 'f' value already exists");
      EXPECT_EQ(names(c->list_indexes()), std::vector<std::string>{"g:field"});
      EXPECT_EQ(test::read_text(dir / "c.idx"), metadata);
      EXPECT_FALSE(stdfs::exists(dir / "c.f.mfidx"));
    }
  }
}

TEST(BTreeCollectionIndexTest, CompositeTextAndDropOrder) {
  TempDir dir;
  auto c = test::open_collection(dir.path(), "c");
  insert_all(*c, {R"({"a": 1, "b": 2, "c": 3, "t": "red fox"})"});
  EXPECT_EQ(c->create_composite_index({"a", "b"}).value(), "a_b");
  EXPECT_EQ(c->create_composite_index({"a", "b"}).value(), "a_b");
  ASSERT_TRUE(c->create_index("c"));
  ASSERT_TRUE(c->create_text_index({"t"}));
  ASSERT_TRUE(c->create_text_index({"other"}));  // one exists: nothing changes
  EXPECT_EQ(names(c->list_indexes()),
            (std::vector<std::string>{"c:field", "a_b:composite", "_text:text"}));
  EXPECT_EQ(c->list_indexes()[2].fields, std::vector<std::string>{"t"});

  ASSERT_TRUE(c->drop_index("a_b"));
  EXPECT_EQ(names(c->list_indexes()), (std::vector<std::string>{"c:field", "_text:text"}));
  auto missing = c->drop_index("a_b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "index not found: a_b");
  ASSERT_TRUE(c->drop_index("_text"));
  EXPECT_EQ(c->drop_index("_text").error().to_string(), "index not found: _text");
  ASSERT_TRUE(c->drop_index("c"));
  EXPECT_TRUE(c->list_indexes().empty());
  EXPECT_EQ(test::read_text(dir / "c.idx"),
            R"({"version":1,"indexes":[],"collection":"c","generation":5})");
}

// A drop names an index by its name alone, so a name belongs to one index: a
// creation under a name that another index holds is refused and creates
// nothing (no index, no definition, no index file), whatever the families.
TEST(BTreeCollectionIndexTest, ACreationUnderANameAnotherIndexHoldsIsRefused) {
  using Make = std::function<Status(BTreeCollection&)>;
  auto field = [](std::string f) -> Make {
    return [f](BTreeCollection& c) { return c.create_index(f); };
  };
  auto unique = [](std::string f) -> Make {
    return [f](BTreeCollection& c) { return c.create_unique_index(f); };
  };
  auto composite = [](std::vector<std::string> fields) -> Make {
    return [fields](BTreeCollection& c) -> Status {
      auto made = c.create_composite_index(fields);
      if (!made) return fail(std::move(made).error());
      return {};
    };
  };
  const Make text = [](BTreeCollection& c) { return c.create_text_index({"t"}); };
  struct Case {
    const char* what;
    Make first;
    Make second;
    std::string refused;              // the name in the error
    std::vector<std::string> listed;  // after both ("other" is made in between)
    const char* file;                 // an index file the refusal must not leave
  };
  const std::vector<Case> cases{
      {"field after composite", composite({"a", "b"}), field("a_b"), "a_b",
       {"other:field", "a_b:composite"}, "c.a_b.mfidx"},
      {"unique after composite", composite({"a", "b"}), unique("a_b"), "a_b",
       {"other:field", "a_b:composite"}, "c.a_b.mfidx"},
      {"composite after field", field("a_b"), composite({"a", "b"}), "a_b",
       {"a_b:field", "other:field"}, nullptr},
      {"composite after unique", unique("a_b"), composite({"a", "b"}), "a_b",
       {"a_b:unique", "other:field"}, nullptr},
      {"composite (a_b, c) after composite (a, b_c)", composite({"a", "b_c"}),
       composite({"a_b", "c"}), "a_b_c", {"other:field", "a_b_c:composite"}, nullptr},
      {"composite (a) after field a", field("a"), composite({"a"}), "a",
       {"a:field", "other:field"}, nullptr},
      {"field _text after the text index", text, field("_text"), "_text",
       {"other:field", "_text:text"}, "c._text.mfidx"},
      {"the text index after field _text", field("_text"), text, "_text",
       {"_text:field", "other:field"}, nullptr},
  };
  for (const Case& k : cases) {
    for (bool disk_first : {false, true}) {
      SCOPED_TRACE(std::string(k.what) + (disk_first ? " disk-first" : " memory"));
      TempDir dir;
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      insert_all(*c, {R"({"a": 1, "b": 2, "a_b": 3, "b_c": 4, "c": 5, "t": "red", "_text": 6})"});
      ASSERT_TRUE(k.first(*c));
      ASSERT_TRUE(c->create_index("other"));  // the definitions now list the text index too
      const std::string definitions = test::read_text(dir / "c.idx");
      const Status refused = k.second(*c);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(), "index already exists: " + k.refused);
      EXPECT_EQ(names(c->list_indexes()), k.listed);
      EXPECT_EQ(test::read_text(dir / "c.idx"), definitions);
      if (k.file != nullptr) {
        EXPECT_FALSE(stdfs::exists(dir / k.file));
      }
    }
  }
}

// A directory written before names were refused may list two indexes of one
// name (here a unique index on "a_b" and a composite on ("a", "b"), with no
// index caches): it opens with both in force, and a drop of the name removes
// the one listed first, then the other.
TEST(BTreeCollectionIndexTest, ADirectoryHoldingTwoIndexesOfOneNameOpens) {
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    auto open = [&] { return test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first)); };
    {
      auto c = open();
      insert_all(*c, {R"({"a": 1, "b": 2, "a_b": "x"})", R"({"a": 1, "b": 3, "a_b": "y"})"});
    }
    for (const char* cache : {"c.fidx", "c.cidx"}) stdfs::remove(dir / cache);
    test::write_indexes(dir.path(), "c", {test::unique_index("a_b"), test::composite_index({"a", "b"})});

    auto c = open();
    EXPECT_EQ(names(c->list_indexes()), (std::vector<std::string>{"a_b:unique", "a_b:composite"}));
    auto twice = c->insert(parse_json(R"({"a": 2, "b": 2, "a_b": "x"})"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), "unique constraint violated: field 'a_b' value already exists");
    EXPECT_EQ(count(*c, R"({"a": 1, "b": 3})"), 1u);
    EXPECT_EQ(c->composite_index_fields(), (std::vector<std::vector<std::string>>{{"a", "b"}}));

    ASSERT_TRUE(c->drop_index("a_b"));
    EXPECT_EQ(names(c->list_indexes()), std::vector<std::string>{"a_b:composite"});
    EXPECT_TRUE(c->insert(parse_json(R"({"a": 2, "b": 2, "a_b": "x"})")));
    ASSERT_TRUE(c->drop_index("a_b"));
    EXPECT_TRUE(c->list_indexes().empty());
    EXPECT_EQ(c->drop_index("a_b").error().to_string(), "index not found: a_b");
  }
}

TEST(BTreeCollectionIndexTest, TheTextIndexReachesTheMetadataOnlyWithTheNextRewrite) {
  TempDir dir;
  {
    auto c = test::open_collection(dir.path(), "c");
    insert_all(*c, {R"({"t": "quick brown fox"})"});
    ASSERT_TRUE(c->create_composite_index({"t"}));
    ASSERT_TRUE(c->create_text_index({"t"}));
    EXPECT_EQ(test::read_text(dir / "c.idx").find("_text"), std::string::npos);
    ASSERT_TRUE(c->create_index("x"));
    EXPECT_NE(test::read_text(dir / "c.idx").find(R"({"name":"_text","index_type":"text")"),
              std::string::npos);
  }
  auto c = test::open_collection(dir.path(), "c");
  EXPECT_EQ(names(c->list_indexes()), (std::vector<std::string>{"x:field", "t:composite"}));
}

TEST(BTreeCollectionIndexTest, TtlDefinitionsAreListedAndDropped) {
  TempDir dir;
  IndexInfo ttl{"exp_ttl", "ttl", {"exp"}, false, {}, {}, 60};
  test::write_indexes(dir.path(), "c", {ttl, test::field_index("f")});
  auto c = test::open_collection(dir.path(), "c");
  const auto list = c->list_indexes();
  EXPECT_EQ(names(list), (std::vector<std::string>{"f:field", "exp_ttl:ttl"}));
  EXPECT_EQ(list[1].expire_after_seconds, std::optional<std::uint64_t>(60));
  ASSERT_TRUE(c->drop_index("exp_ttl"));
  EXPECT_EQ(test::read_text(dir / "c.idx"),
            R"({"version":1,"indexes":[{"name":"f","index_type":"field","fields":["f"],"unique":false}],)"
            R"("collection":"c","generation":2})");
}

// A creation or drop whose definitions cannot be written (the file or its
// copy refusing the write) answers the write's error and changes nothing: not
// the indexes in use, not the two files, not what a reopen finds.
TEST(BTreeCollectionIndexTest, AChangeWhoseDefinitionsCannotBeWrittenChangesNothing) {
  for (const char* refusing : {"c.idx.tmp", "c.idx.copy.tmp"}) {
    for (bool disk_first : {false, true}) {
      SCOPED_TRACE(std::string(refusing) + (disk_first ? " disk-first" : " memory"));
      TempDir dir;
      test::FailingFileSystem disk(refusing);
      fs::UseFileSystem use(disk);
      auto open = [&] {
        return test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      };
      auto files = [&] {
        return std::pair(test::read_text(dir / "c.idx"), test::read_text(dir / "c.idx.copy"));
      };
      auto c = open();
      insert_all(*c, {R"({"u": 1, "v": 1})"});
      ASSERT_TRUE(c->create_unique_index("v"));
      const auto before = files();

      disk.fail_writes = true;
      // The durable writer's fault names the file it could not write.
      const std::string named =
          "io error: cannot write " + (dir / refusing).string() + ": Input/output error (os error 5)";
      auto refused = [&](const Status& st) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().to_string(), named);
      };
      refused(c->create_unique_index("u"));
      refused(c->drop_index("v"));
      disk.fail_writes = false;

      EXPECT_EQ(names(c->list_indexes()), std::vector<std::string>{"v:unique"});
      EXPECT_EQ(files(), before);
      EXPECT_FALSE(stdfs::exists(dir / "c.u.mfidx"));
      EXPECT_TRUE(c->insert(parse_json(R"({"u": 1})")));
      EXPECT_FALSE(c->insert(parse_json(R"({"v": 1})")));
      c.reset();
      c = open();
      EXPECT_EQ(names(c->list_indexes()), std::vector<std::string>{"v:unique"});
      EXPECT_FALSE(c->insert(parse_json(R"({"v": 1})")));
    }
  }
}

TEST(BTreeCollectionIndexTest, ACollectionInMemoryWritesNoFile) {
  auto c = BTreeCollection::open_in_memory("c");
  insert_all(*c, {R"({"a": 1, "b": 1})", R"({"a": 2, "b": 1})"});
  ASSERT_TRUE(c->create_index("a"));
  ASSERT_TRUE(c->create_unique_index("u"));
  EXPECT_EQ(c->create_composite_index({"a", "b"}).value(), "a_b");
  EXPECT_EQ(count(*c, R"({"a": 2})"), 1u);
  ASSERT_TRUE(c->drop_index("a"));
  ASSERT_TRUE(c->save_index_metadata());
  EXPECT_TRUE(c->directory().empty());
}

// Builds take a document's id from its record, whatever "_id" a stored
// document carries (here a foreign one and none, written behind the
// collection's back: updates cannot change "_id").
TEST(BTreeCollectionIndexTest, BuildsUseTheRecordsIdNotTheDocumentsId) {
  for (bool disk_first : {false, true}) {
    TempDir dir;
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    insert_all(*c, {R"({"f": 1})", R"({"f": 2})", R"({"f": 3})"});
    test::update_in_place(*c, 1, parse_json(R"({"f": 1, "_id": 99, "_version": 2})"));
    test::update_in_place(*c, 2, parse_json(R"({"f": 2, "_version": 2})"));
    ASSERT_TRUE(c->create_index("f"));
    ASSERT_TRUE(c->create_unique_index("u"));
    ASSERT_TRUE(c->create_composite_index({"f", "g"}));
    EXPECT_EQ(count(*c, R"({"f": {"$lte": 2}})"), 2u);
    auto found = c->find_one(parse_json(R"({"f": 2})"));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(json::write(**found), R"({"_version":2,"f":2})");
    if (disk_first) {
      EXPECT_TRUE(stdfs::exists(dir / "c.f.mfidx"));
      c.reset();
      c = test::open_collection(dir.path(), "c", nullptr, test::mode(true));
      EXPECT_EQ(count(*c, R"({"f": {"$lte": 2}})"), 2u);
    }
  }
}

TEST(BTreeCollectionIndexTest, ValuesReadFromStoredBytes) {
  const Bytes binary =
      test::encode(parse_json(R"({"_id": 7, "a": {"b": [1, 2], "c": null}, "s": "x", "neg": -1})"));
  const Bytes scalar = test::encode(parse_json("1"));
  EXPECT_EQ(btree_collection::extract_raw_u64(binary, "_id"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(btree_collection::extract_raw_u64(binary, "neg"), std::nullopt);
  EXPECT_EQ(btree_collection::extract_raw_u64(binary, "s"), std::nullopt);
  EXPECT_EQ(btree_collection::extract_raw_u64(scalar, "_id"), std::nullopt);
  struct Case {
    const char* path;
    std::optional<IndexValue> value;
  };
  for (const Case& k : std::vector<Case>{
           {"s", IndexValue::from_json(Json("x"))},
           {"a.c", IndexValue::from_json(Json())},
           {"a.b", IndexValue::from_json(parse_json("[1,2]"))},
           {"a.b.0", std::nullopt},  // arrays are never entered
           {"a.x", std::nullopt},
           {"s.x", std::nullopt},
       }) {
    const auto got = btree_collection::extract_raw_index_value(binary, k.path);
    ASSERT_EQ(got.has_value(), k.value.has_value()) << k.path;
    if (got) {
      EXPECT_TRUE(got->identical(*k.value)) << k.path;
    }
    // A payload held as JSON text gives the same.
    const std::string json_text = R"({"_id":7,"a":{"b":[1,2],"c":null},"s":"x","neg":-1})";
    const auto from_text = btree_collection::extract_raw_index_value(as_bytes(json_text), k.path);
    ASSERT_EQ(from_text.has_value(), k.value.has_value()) << k.path;
  }
  EXPECT_EQ(btree_collection::extract_raw_index_value(ByteView(), "s"), std::nullopt);
  const Bytes damaged(binary.begin(), binary.begin() + static_cast<std::ptrdiff_t>(binary.size() / 2));
  EXPECT_EQ(btree_collection::extract_raw_index_value(damaged, "s"), std::nullopt);
}

// Field builds read the values from the stored bytes in parallel pieces and
// sort and group them themselves: they must give exactly the entries (keys
// and ids) that adding the stored documents one by one in id order gives,
// for every kind of value and both modes. The values include the awkward
// neighbours of the key order (1 and 1.0, -0.0, integers past 2^53 beside
// their rounded floats, texts with a long common prefix or a NUL, dates,
// arrays and objects), documents without the field, paths through an array,
// and records held as JSON text.
TEST(BTreeCollectionIndexTest, BuildsGiveTheEntriesOfAddingEachDocumentInIdOrder) {
  std::vector<std::string> values = {
      "null", "true", "false", "0", "-0.0", "0.0", "1", "1.0", "-1", "1.5", "-2.5e300", "1e308",
      "9007199254740992", "9007199254740993", "9007199254740995", "9007199254740992.0",
      "9007199254740994.0", "-9007199254740993", "-9007199254740992.0",
      "9223372036854775807", "-9223372036854775808", "18446744073709551615",
      R"("")", R"("a")", R"("a\u0000")", R"("ab")", R"("abcdefg")", R"("abcdefg\u0000")",
      R"("abcdefgh")", R"("abcdefgi")", R"("\u00e9t\u00e9")", R"("\uffff")",
      R"("2024-01-15T10:30:00Z")", R"("2024-01-15T10:30:00+02:00")", R"("1969-12-31T23:59:59.999Z")",
      "[1,2]", "[]", R"({"x":1})", "{}"};
  for (int k = 0; k < 40; ++k) values.push_back(R"("shared prefix )" + std::to_string(k * 7919) + "\"");
  for (bool disk_first : {false, true}) {
    SCOPED_TRACE(disk_first ? "disk-first" : "memory");
    TempDir dir;
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
    c->set_log_sync_off(true);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
      const std::string& v = values[rng() % values.size()];
      std::string doc;
      switch (rng() % 8) {
        case 0: doc = R"({"other": 1})"; break;
        case 1: doc = R"({"f": [)" + v + R"(], "g": [{"h": )" + v + "}]}"; break;
        default: doc = R"({"f": )" + v + R"(, "g": {"h": )" + v + "}}";
      }
      ASSERT_TRUE(c->insert(parse_json(doc))) << doc;
    }
    // Records held as JSON text.
    for (std::uint64_t id = 5000; id < 5040; ++id) {
      const std::string& v = values[id % values.size()];
      const std::string text = R"({"_id":)" + std::to_string(id) + R"(,"f":)" + v + "}";
      ASSERT_TRUE(c->storage().insert(id, Bytes(as_bytes(text).begin(), as_bytes(text).end())));
    }
    for (const std::string field : {"f", "g.h"}) {
      SCOPED_TRACE(field);
      PagedFieldIndex one_by_one = PagedFieldIndex::new_memory(field, false);
      ASSERT_TRUE(c->storage().scan_all_while([&](std::uint64_t id, ByteView b) -> Result<bool> {
        one_by_one.insert_value(id, HALDEN_TRY(codec::decode_doc(b)));
        return true;
      }));
      ASSERT_TRUE(c->create_index(field));
      const auto built = BTreeCollectionTestAccess::field_walk(*c, field);
      ASSERT_EQ(built.size(), one_by_one.entries().size());
      for (std::size_t i = 0; i < built.size(); ++i) {
        const auto& [value, ids] = one_by_one.entries()[i];
        EXPECT_TRUE(built[i].first.identical(value)) << i << ": " << json::write(value.to_json());
        std::vector<std::uint64_t> want;
        ids.for_each([&](std::uint64_t id) {
          want.push_back(id);
          return true;
        });
        EXPECT_EQ(built[i].second, want) << i << ": " << json::write(value.to_json());
      }
    }
  }
}

// A unique build over the same kinds of values: one document per value
// builds, and one more holding a value equal to another in key order (1.0
// beside 1, an equal float beside an integer past 2^53's neighbour, a
// repeated long text) fails naming the field.
TEST(BTreeCollectionIndexTest, UniqueBuildsOverEveryKindOfValue) {
  const std::vector<const char*> distinct = {
      "null", "true", "false", "0", "-0.0", "1", "1.5", "9007199254740992", "9007199254740993",
      "9007199254740994.0", R"("")", R"("a")", R"("a\u0000")", R"("abcdefgh")", R"("abcdefgi")",
      R"("2024-01-15T10:30:00Z")", "[1,2]", R"({"x":1})"};
  for (bool disk_first : {false, true}) {
    for (const char* repeated : {"1.0", "9007199254740992.0", R"("abcdefgh")", "[1,2]", ""}) {
      SCOPED_TRACE(std::string(disk_first ? "disk-first " : "memory ") + repeated);
      TempDir dir;
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      for (const char* v : distinct) ASSERT_TRUE(c->insert(parse_json(std::string(R"({"f": )") + v + "}")));
      if (*repeated) {
        ASSERT_TRUE(c->insert(parse_json(std::string(R"({"f": )") + repeated + "}")));
      }
      const Status st = c->create_unique_index("f");
      if (*repeated) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error::UniqueViolation("f"));
        EXPECT_TRUE(c->list_indexes().empty());
      } else {
        ASSERT_TRUE(st) << st.error().to_string();
        EXPECT_EQ(BTreeCollectionTestAccess::field_walk(*c, "f").size(), distinct.size());
      }
    }
  }
}

// Writers started while an index is built (after its records were read):
// each write waits for the build and then reaches the new index, so the
// index never misses one; a unique index refuses a repeated value that a
// writer tries to add meanwhile.
TEST(BTreeCollectionIndexTest, WritersRunningThroughABuildAreNotMissed) {
  for (bool disk_first : {false, true}) {
    for (const char* kind : {"field", "unique", "composite", "text"}) {
      TempDir dir;
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      c->set_log_sync_off(true);
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(c->insert(parse_json(R"({"f": )" + std::to_string(i) + R"(, "t": "old"})")));
      }
      c->set_log_sync_off(false);
      std::vector<std::thread> writers;
      // Both inserts have logged their document (they then wait for the
      // build); the update and the delete have started.
      std::latch in_flight(4);
      BTreeCollectionTestAccess::set_after_log(*c, [&] { in_flight.count_down(); });
      std::atomic<bool> duplicate_refused{false};
      BTreeCollectionTestAccess::set_during_build(*c, [&] {
        writers.emplace_back([&] { ASSERT_TRUE(c->insert(parse_json(R"({"f": 1000, "t": "new"})"))); });
        writers.emplace_back([&] {
          in_flight.count_down();
          ASSERT_TRUE(c->update(parse_json(R"({"f": 5})"), parse_json(R"({"$set": {"f": 500, "t": "new"}})")));
        });
        writers.emplace_back([&] {
          in_flight.count_down();
          ASSERT_TRUE(c->remove(parse_json(R"({"f": 6})")));
        });
        writers.emplace_back([&] {
          auto r = c->insert(parse_json(R"({"f": 7, "t": "new"})"));
          duplicate_refused = !r && r.error().is(ErrorKind::UniqueViolation);
        });
        in_flight.wait();
      });
      const std::string k(kind);
      if (k == "field") {
        ASSERT_TRUE(c->create_index("f"));
      }
      if (k == "unique") {
        ASSERT_TRUE(c->create_unique_index("f"));
      }
      if (k == "composite") {
        ASSERT_TRUE(c->create_composite_index({"f", "t"}));
      }
      if (k == "text") {
        ASSERT_TRUE(c->create_text_index({"t"}));
      }
      for (std::thread& t : writers) t.join();
      BTreeCollectionTestAccess::set_during_build(*c, nullptr);
      BTreeCollectionTestAccess::set_after_log(*c, nullptr);
      SCOPED_TRACE(std::string(kind) + (disk_first ? " disk-first" : " memory"));
      EXPECT_EQ(duplicate_refused.load(), k == "unique");
      if (k == "field" || k == "unique") {
        EXPECT_EQ(count(*c, R"({"f": 1000})"), 1u);
        EXPECT_EQ(count(*c, R"({"f": 500})"), 1u);
        EXPECT_EQ(count(*c, R"({"f": 5})"), 0u);
        EXPECT_EQ(count(*c, R"({"f": 6})"), 0u);
        EXPECT_EQ(count(*c, R"({"f": 7})"), k == "unique" ? 1u : 2u);
        EXPECT_EQ(count(*c, R"({"f": {"$gte": 0}})"), k == "unique" ? 200u : 201u);
      } else if (k == "composite") {
        auto docs = c->find_with_options_arcs(parse_json(R"({"f": 1000, "t": "new"})"), FindOptions{});
        EXPECT_EQ(docs.value().size(), 1u);
        EXPECT_EQ(c->composite_index_fields().size(), 1u);
      } else {
        BTreeCollectionTestAccess::with_text_and_vectors(*c, [&](auto& text, auto&) {
          ASSERT_TRUE(text.has_value());
          EXPECT_EQ(text->postings().at("new").size(), 3u);
          EXPECT_EQ(text->doc_lengths().size(), 201u);
        });
      }
    }
  }
}


// The copy of the index definitions is tied to its collection and ordered
// with the file: another collection's copy is refused with a line and never
// used, and an older copy put back gives way to the newer file.
TEST(BTreeCollectionIndexTest, ACopyOfAnotherCollectionOrAnOlderOneIsNotUsed) {
  struct Case {
    const char* name;
    const char* says;  // in the line the open prints
  } cases[] = {
      {"another collection's copy", "is unusable (it belongs to collection 'x')"},
      {"an older copy", "is older than"},
  };
  for (const bool disk_first : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(disk_first ? "disk-first, " : "memory, ") + k.name);
      TempDir dir;
      const stdfs::path copy = dir / "c.idx.copy";
      std::string put_back;
      {
        auto x = test::open_collection(dir.path(), "x", nullptr, test::mode(disk_first));
        ASSERT_TRUE(x);
        ASSERT_TRUE(x->create_index("z"));
        auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->create_index("a"));
        const std::string older = test::read_text(copy);
        ASSERT_TRUE(c->create_unique_index("email"));
        insert_all(*c, {R"({"email": "a@b"})"});
        ASSERT_TRUE(c->final_checkpoint());
        ASSERT_TRUE(x->final_checkpoint());
        put_back = std::string(k.says).starts_with("is older") ? older : test::read_text(dir / "x.idx.copy");
      }
      test::write_all(copy, as_bytes(put_back));
      testing::internal::CaptureStderr();
      auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(disk_first));
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(c);
      EXPECT_EQ(names(c->list_indexes()), (std::vector<std::string>{"a:field", "email:unique"}));
      EXPECT_FALSE(c->insert(parse_json(R"({"email": "a@b"})")).has_value());
      EXPECT_EQ(count(*c, R"({"email": "a@b"})"), 1u);
      EXPECT_NE(err.find("[index] " + copy.string() + " " + k.says), std::string::npos) << err;
      EXPECT_EQ(err.find("were restored"), std::string::npos) << err;
      // The copy was written again from the file.
      EXPECT_EQ(test::read_text(copy).substr(36), test::read_text(dir / "c.idx"));
    }
  }
}

}  // namespace
}  // namespace halden
