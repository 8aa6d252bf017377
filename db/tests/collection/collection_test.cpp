/*
 * Tests the file that holds a collection's index definitions: the exact compact JSON the
 * serializer writes, the object and positional array forms the parser accepts, and the deviations
 * it refuses with fixed messages. It also tests loading that file from disk, and how a write keeps
 * a checksummed copy beside it. When either file is damaged, the definitions are read from the
 * other one and both files are mended. Power cuts and a write cut off by the file size limit must
 * leave a version that was written before. It also checks which definitions yield TTL settings.
 */
#include "collection/collection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "power_cut.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;

// Builds a non-unique single-field definition whose name and only field are both `field`. The last
// three optional members stay empty; going by the serialized keys, they are dimension, metric and
// expiry seconds.
IndexInfo plain(std::string field) { return {field, "field", {field}, false, {}, {}, {}}; }

// The compact form: keys in a fixed order, no whitespace, version 1, and empty optional members
// left out. The reader test reuses it as its first accepted input.
constexpr const char* kExample =
    R"({"version":1,"indexes":[{"name":"age","index_type":"field","fields":["age"],"unique":false},)"
    R"({"name":"city_age","index_type":"composite","fields":["city","age"],"unique":false}]})";

TEST(IndexMetadataFile, WriterProducesTheExactCompactForm) {
  IndexMetadata md;
  md.indexes.push_back(plain("age"));
  md.indexes.push_back({"city_age", "composite", {"city", "age"}, false, {}, {}, {}});
  auto text = collection::serialize_index_metadata(md);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kExample);

  IndexMetadata all;
  // Optional members appear only when set: dimension and metric for the vector entry,
  // expire_after_seconds for the TTL entry.
  all.indexes.push_back({"_vec_v", "vector", {"v"}, false, 3, "cosine", {}});
  all.indexes.push_back({"exp_ttl", "ttl", {"exp"}, false, {}, {}, 60});
  // The quote, backslash and newline in the name come out escaped; the bytes after them are
  // written through unchanged.
  all.indexes.push_back({"e\"\\\n\xc3\xa9", "unique", {"e\"\\\n\xc3\xa9"}, true, {}, {}, {}});
  EXPECT_EQ(*collection::serialize_index_metadata(all),
            R"({"version":1,"indexes":[)"
            R"({"name":"_vec_v","index_type":"vector","fields":["v"],"unique":false,"dimension":3,"metric":"cosine"},)"
            R"({"name":"exp_ttl","index_type":"ttl","fields":["exp"],"unique":false,"expire_after_seconds":60},)"
            R"({"name":"e\"\\\n)" "\xc3\xa9" R"(","index_type":"unique","fields":["e\"\\\n)" "\xc3\xa9" R"("],"unique":true}]})");
  // Empty metadata still writes the version and an empty array.
  EXPECT_EQ(*collection::serialize_index_metadata({}), R"({"version":1,"indexes":[]})");
}

TEST(IndexMetadataFile, ReaderAcceptsTheOtherForms) {
  // Each case pairs accepted text with the definitions it must yield. Unknown members are skipped
  // even when repeated or nested. The version need not be 1 and may reach 4294967295. The top
  // level may be a two-element array and a record a seven-element array. Explicit nulls read as
  // absent, and surrounding whitespace is allowed.
  struct Case {
    const char* text;
    std::vector<IndexInfo> want;
  } cases[] = {
      {kExample, {plain("age"), {"city_age", "composite", {"city", "age"}, false, {}, {}, {}}}},
      {R"({"indexes":[],"version":7,"other":{"x":1,"x":2}})", {}},
      {R"([1,[]])", {}},
      {R"({"version":4294967295,"indexes":[{"unique":true,"fields":["f"],"index_type":"unique","name":"f","extra":null}]})",
       {{"f", "unique", {"f"}, true, {}, {}, {}}}},
      {R"({"version":1,"indexes":[{"name":"n","index_type":"vector","fields":["v"],"unique":false,"dimension":null,"metric":null,"expire_after_seconds":null}]})",
       {{"n", "vector", {"v"}, false, {}, {}, {}}}},
      {R"([1,[["_vec_v","vector",["v"],false,3,"euclidean",null],["t_ttl","ttl",["t"],false,null,null,5]]])",
       {{"_vec_v", "vector", {"v"}, false, 3, "euclidean", {}}, {"t_ttl", "ttl", {"t"}, false, {}, {}, 5}}},
      {" \n{\"version\":1,\"indexes\":[]}\n", {}},
      // Members of other names are ignored, even when repeated.
      {R"({"x":1,"version":1,"x":2,"indexes":[{"name":"a","y":0,"index_type":"field","y":1,"fields":["a"],"unique":false}]})",
       {plain("a")}},
      // Only the records' own members count: not those of values inside them.
      {R"({"version":1,"indexes":[],"x":{"version":1,"version":2,"indexes":[{"name":"a","name":"b"}]}})",
       {}},
  };
  for (const auto& c : cases) {
    auto md = collection::parse_index_metadata(c.text);
    ASSERT_TRUE(md.has_value()) << c.text << ": " << md.error().to_string();
    EXPECT_EQ(md->indexes, c.want) << c.text;
  }
  // Null optional members are absent and are not written back.
  auto md = collection::parse_index_metadata(cases[4].text);
  // cases[4] holds explicit nulls for all three optional members; writing it back drops them
  // rather than writing null.
  EXPECT_EQ(*collection::serialize_index_metadata(*md),
            R"({"version":1,"indexes":[{"name":"n","index_type":"vector","fields":["v"],"unique":false}]})");
}

TEST(IndexMetadataFile, ReaderRefusesDeviations) {
  // Every refusal has kind InvalidQuery and the text "corrupt .idx file: " plus the reason.
  // Repeating a known member is refused, although repeated unknown members pass. A version outside
  // 0..4294967295, a float such as 1.0, or a string all fail the same way. A positional record
  // must have exactly seven elements, and the top-level array exactly two.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"{}", "missing field `version`"},
      {R"({"version":1})", "missing field `indexes`"},
      {R"({"version":-1,"indexes":[]})", "invalid type for field `version`: expected an unsigned 32-bit integer"},
      {R"({"version":4294967296,"indexes":[]})", "invalid type for field `version`: expected an unsigned 32-bit integer"},
      {R"({"version":1.0,"indexes":[]})", "invalid type for field `version`: expected an unsigned 32-bit integer"},
      {R"({"version":"1","indexes":[]})", "invalid type for field `version`: expected an unsigned 32-bit integer"},
      {R"({"version":1,"indexes":{}})", "invalid type for field `indexes`: expected an array"},
      {R"({"version":1,"indexes":null})", "invalid type for field `indexes`: expected an array"},
      {R"({"version":1,"version":1,"indexes":[]})", "duplicate field `version`"},
      {R"({"version":1,"indexes":[{"name":"a","name":"b","index_type":"field","fields":[],"unique":false}]})",
       "duplicate field `name`"},
      {R"([1,[{"name":"a","index_type":"field","fields":[],"unique":false,"unique":true}]])",
       "duplicate field `unique`"},
      {R"({"version":1,"indexes":{"0":{"name":"a","name":"b"}}})",
       "invalid type for field `indexes`: expected an array"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"field","fields":["a"]}]})", "missing field `unique`"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"field","unique":false}]})", "missing field `fields`"},
      {R"({"version":1,"indexes":[{"name":null,"index_type":"field","fields":["a"],"unique":false}]})",
       "invalid type for field `name`: expected a string"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"field","fields":["a",1],"unique":false}]})",
       "invalid type for field `fields`: expected an array of strings"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"field","fields":["a"],"unique":0}]})",
       "invalid type for field `unique`: expected a boolean"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"vector","fields":["a"],"unique":false,"dimension":-3}]})",
       "invalid type for field `dimension`: expected an unsigned 64-bit integer"},
      {R"({"version":1,"indexes":[{"name":"a","index_type":"vector","fields":["a"],"unique":false,"metric":1}]})",
       "invalid type for field `metric`: expected a string"},
      {R"({"version":1,"indexes":["a"]})", "invalid type: expected struct IndexInfo"},
      {R"({"version":1,"indexes":[["a","field",["a"],false,null,null]]})",
       "invalid length 6, expected struct IndexInfo with 7 elements"},
      {R"([1])", "invalid length 1, expected struct IndexMetadata with 2 elements"},
      {R"(42)", "invalid type: expected struct IndexMetadata"},
  };
  for (const auto& c : cases) {
    auto md = collection::parse_index_metadata(c.text);
    ASSERT_FALSE(md.has_value()) << c.text;
    EXPECT_EQ(md.error().kind(), ErrorKind::InvalidQuery) << c.text;
    EXPECT_EQ(md.error().to_string(), std::string("invalid query: corrupt .idx file: ") + c.reason)
        << c.text;
  }
  // Syntax errors carry the JSON reader's own text.
  for (const char* text : {"{", "", "{\"version\":1,\"indexes\":[]} x"}) {
    // For malformed JSON (an open brace, empty text, trailing garbage), the message is the prefix
    // plus json::parse's own error text, so it is compared with that text and not fixed wording.
    auto md = collection::parse_index_metadata(text);
    ASSERT_FALSE(md.has_value()) << text;
    EXPECT_EQ(md.error().text(), "corrupt .idx file: " + json::parse(text).error().text()) << text;
  }
}

TEST(IndexMetadataFile, LoadingAFile) {
  TempDir dir;
  // A missing file is a collection without indexes: success with an empty list, not an error.
  auto none = collection::load_index_metadata(dir / "c.idx");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  IndexMetadata md;
  md.indexes.push_back(plain("age"));
  ASSERT_TRUE(collection::write_index_metadata(dir / "c.idx", md).has_value());
  // The write goes through a temporary sibling, which must not remain after it succeeds.
  EXPECT_FALSE(stdfs::exists(dir / "c.idx.tmp"));
  auto back = collection::load_index_metadata(dir / "c.idx");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, md.indexes);

  // Valid JSON missing required members fails as InvalidQuery, like any parse refusal.
  ASSERT_TRUE(fs::write_file_durable(dir / "bad.idx", as_bytes("{}")).has_value());
  auto bad = collection::load_index_metadata(dir / "bad.idx");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidQuery);

  // A directory under the file's name cannot be read: the kind is Io, and the text holds the path
  // and the operating system's message.
  stdfs::create_directory(dir / "dir.idx");
  auto unreadable = collection::load_index_metadata(dir / "dir.idx");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Io);
  EXPECT_EQ(unreadable.error().to_string(), "io error: cannot read the index definitions " +
                                                (dir / "dir.idx").string() +
                                                ": Is a directory (os error 21)");
}

// Damage to the metadata file or to its copy: the definitions come from the
// other one, which then mends it. A flipped byte inside a name leaves valid
// JSON that only the copy's checksum tells from the written text.
TEST(IndexMetadataFile, DamageToOneOfTheTwoFilesIsMendedFromTheOther) {
  IndexMetadata md;
  md.indexes = {{"email", "unique", {"email"}, true, {}, {}, {}}, plain("age")};
  // The first write stores the collection name "c" and generation 1 along with the entries, so
  // `text` is exactly what c.idx must hold after mending.
  IndexMetadata written = md;  // as the first write names it
  written.collection = "c";
  written.generation = 1;
  const std::string text = *collection::serialize_index_metadata(written);
  // Offset of "email" in the written text; flipping a byte there keeps the JSON valid and only
  // changes the name.
  const auto in_name = static_cast<std::int64_t>(text.find("email"));
  using D = test::FileDamage;
  struct Case {
    const char* file;
    D damage;
    // True when the read reports a repair and the load prints it; removing only the copy is
    // silent.
    bool says;  // a line on standard error
  } cases[] = {
      {"c.idx", {D::Flip, in_name}, true},
      {"c.idx", {D::Flip, -1}, true},
      {"c.idx", {D::Cut, -1}, true},
      {"c.idx", {D::Remove}, true},
      {"c.idx.copy", {D::Flip, 36 + in_name}, true},
      {"c.idx.copy", {D::Flip, 30}, true},  // the stored length
      {"c.idx.copy", {D::Cut, -1}, true},
      {"c.idx.copy", {D::Remove}, false},  // as in a directory of an earlier version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(c.damage.kind) + " at " +
                 std::to_string(c.damage.at));
    TempDir dir;
    ASSERT_TRUE(collection::write_index_metadata(dir / "c.idx", md).has_value());
    test::damage_file(dir / c.file, c.damage);
    // The load below still reports the damage, so this read leaves the files as they are. It
    // returns the entries, a repair message and rewrite flags.
    auto read = collection::read_index_definitions(dir / "c.idx");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->entries, md.indexes);
    EXPECT_EQ(!read->repair.empty(), c.says) << read->repair;

    testing::internal::CaptureStderr();
    auto loaded = collection::load_index_definitions(dir / "c.idx");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, md.indexes);
    EXPECT_EQ(err.empty(), !c.says) << err;
    if (c.says) {
      EXPECT_NE(err.find((dir / c.file).string()), std::string::npos) << err;
    }
    // Both files hold the text again.
    EXPECT_EQ(read_text(dir / "c.idx"), text);
    auto again = collection::read_index_definitions(dir / "c.idx");
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->rewrite_file || again->rewrite_copy);
  }
}

// Neither file usable: the read fails naming both files and how to go on; no
// file at all is a collection without indexes.
TEST(IndexMetadataFile, NeitherFileReadableFailsNamingThem) {
  TempDir dir;
  // With neither file present, the read succeeds with no entries.
  auto none = collection::read_index_definitions(dir / "c.idx");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->entries.empty());

  IndexMetadata md;
  md.indexes.push_back(plain("age"));
  // The copy is flipped in both rounds; the main file is either replaced with invalid JSON or
  // removed. The Io error names each file with its own problem and ends by saying how to recover.
  for (bool remove_file : {false, true}) {
    // Each round rewrites both files first, so the second round starts from good files again.
    ASSERT_TRUE(collection::write_index_metadata(dir / "c.idx", md).has_value());
    test::damage_file(dir / "c.idx.copy", {test::FileDamage::Flip, -1});
    if (remove_file) {
      test::damage_file(dir / "c.idx", {test::FileDamage::Remove});
    } else {
      test::write_all(dir / "c.idx", as_bytes(std::string_view("{not json")));
    }
    auto r = collection::load_index_definitions(dir / "c.idx");
    ASSERT_FALSE(r.has_value());
    const std::string file = (dir / "c.idx").string();
    const std::string copy = (dir / "c.idx.copy").string();
    EXPECT_EQ(r.error().to_string(),
              "io error: the index definitions cannot be read: " + file + ": " +
                  (remove_file ? "missing"
                               : "corrupt .idx file: " + json::parse("{not json").error().text()) +
                  "; " + copy + ": damaged (header or checksum). Restore " + file +
                  " from a backup, or remove both files to open the collection without index "
                  "definitions and create its indexes again");
  }
}

// Power cuts at every point of a run of rewrites: the definitions read
// afterwards are one written version, no older than the last acknowledged
// one; never none, never a failure.
TEST(IndexMetadataFile, PowerCutsLeaveAWrittenVersion) {
  // versions[i] is the list stored by the i-th write; acked is the index of the last write that
  // returned success, empty when none did.
  std::vector<std::vector<IndexInfo>> versions;
  std::optional<std::size_t> acked;
  // Runs once per cut point, so it resets the shared state first. Each write adds one more unique
  // index, which makes every version distinct.
  auto write = [&](const stdfs::path& root) {
    versions.clear();
    acked.reset();
    // If the directory cannot be created, nothing is written and nothing is acknowledged.
    if (!fs::create_directories(root / "db")) return;
    IndexMetadata md;
    for (int v = 0; v < 4; ++v) {
      md.indexes.push_back(
          {"u" + std::to_string(v), "unique", {"u" + std::to_string(v)}, true, {}, {}, {}});
      versions.push_back(md.indexes);
      if (!collection::write_index_metadata(root / "db" / "c.idx", md)) return;
      acked = versions.size() - 1;
    }
  };
  auto check = [&](const stdfs::path& root) {
    auto read = collection::read_index_definitions(root / "db" / "c.idx");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    // Nothing acknowledged and nothing read is allowed: the cut came before the first write
    // finished.
    if (!acked && read->entries.empty()) return;
    // The entries read must equal a version from the last acknowledged one onward, or from the
    // first when none was acknowledged. For example, with acked = 2, only versions 2 and 3 pass.
    const auto from = versions.begin() + static_cast<std::ptrdiff_t>(acked.value_or(0));
    EXPECT_NE(std::find(from, versions.end(), read->entries), versions.end())
        << "no version written since the acknowledged one";
  };
  test::for_each_power_cut(write, check);
}

TEST(IndexMetadataFile, TtlDefinitions) {
  // Only entries whose type is exactly "ttl", with at least one field and a lifetime set, yield a
  // config. That config takes the first field. A lifetime of zero is kept, and the name and unique
  // flag play no part.
  std::vector<IndexInfo> entries{
      {"exp_ttl", "ttl", {"exp", "other"}, false, {}, {}, 60},
      {"a_ttl", "ttl", {"a"}, false, {}, {}, {}},       // no lifetime
      {"b_ttl", "ttl", {}, false, {}, {}, 5},           // no field
      {"c", "TTL", {"c"}, false, {}, {}, 5},            // type must match exactly
      {"d", "field", {"d"}, false, {}, {}, 9},
      {"whatever", "ttl", {"z"}, true, {}, {}, 0},
  };
  EXPECT_EQ(collection::ttl_configs_from_metadata(entries),
            (std::vector<TtlIndexConfig>{{"exp", 60}, {"z", 0}}));
}

// A write that breaks off in the middle (here: the file size limit hits while
// the new content is written) must leave the previous file whole.
TEST(IndexMetadataFile, InterruptedRewriteKeepsThePreviousFile) {
  TempDir dir;
  const stdfs::path p = dir / "c.idx";
  IndexMetadata old;
  old.indexes.push_back({"email", "unique", {"email"}, true, {}, {}, {}});
  ASSERT_TRUE(collection::write_index_metadata(p, old).has_value());
  const std::string before = read_text(p);

  IndexMetadata bigger = old;
  for (int i = 0; i < 200; ++i) bigger.indexes.push_back(plain("field_" + std::to_string(i)));

  // Runs the write in a child process so the file size limit does not touch the test process. Exit
  // 77 means the limit could not be set, 0 that the write failed as required, and 1 that it
  // succeeded.
  const int code = test::exit_code_in_child([&]() -> int {
    ::signal(SIGXFSZ, SIG_IGN);
    // 512 bytes is far too small for 200 more definitions, so the new content cannot be written
    // whole.
    struct rlimit lim = {512, 512};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(77);
    auto r = collection::write_index_metadata(p, bigger);
    ::_exit(r.has_value() ? 1 : 0);
  });
  ASSERT_NE(code, 77);
  EXPECT_EQ(code, 0) << "the cut-off write must fail";
  // The parent checks that the old bytes are intact, still load as the old definitions, and that
  // no temporary file was left.
  EXPECT_EQ(read_text(p), before);
  auto loaded = collection::load_index_metadata(p);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, old.indexes);
  EXPECT_FALSE(stdfs::exists(dir / "c.idx.tmp"));
}

}  // namespace
}  // namespace halden
