/*
 * Tests for LinksTable::open, which reads "_links.json" in a folder. A missing file gives an empty
 * table and is not created. Entries may be objects or three-element arrays, and a later entry with
 * the same name replaces an earlier one. Malformed content fails as an Io error that starts with
 * the file's path, and a failed read is reported with the OS error.
 */
#include "engine/links.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace halden {
namespace {

using test::TempDir;

// Writes `text` as the links file and opens it; on failure it records the error text and returns
// nullptr, so callers ASSERT on the result.
std::shared_ptr<LinksTable> open_with(const TempDir& dir, std::string_view text) {
  test::write_all(dir / "_links.json", as_bytes(text));
  auto r = LinksTable::open(dir.path());
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

TEST(LinksTest, MissingFileIsAnEmptyTable) {
  TempDir dir;
  auto r = LinksTable::open(dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 0u);
  EXPECT_EQ((*r)->path(), dir / "_links.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "_links.json"));
}

TEST(LinksTest, ReadsEntriesLaterNamesWin) {
  TempDir dir;
  EXPECT_EQ(open_with(dir, " [ ] ")->size(), 0u);
  // The second "docs" entry replaces the first, the unknown "extra" field is ignored, and the
  // array form maps in order to name, url and created_at.
  auto t = open_with(dir, R"([
    {"name":"docs","url":"https://a.example/1","created_at":"yesterday","extra":{"x":1}},
    ["wiki","https://b.example","2024-01-01T00:00:00Z"],
    {"created_at":"today","url":"https://a.example/2","name":"docs"}
  ])");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->find("docs"), (LinkConfig{"docs", "https://a.example/2", "today"}));
  EXPECT_EQ(t->find("wiki"), (LinkConfig{"wiki", "https://b.example", "2024-01-01T00:00:00Z"}));
  EXPECT_FALSE(t->find("none"));
}

TEST(LinksTest, MalformedFilesFailWithTheirPath) {
  TempDir dir;
  const std::string prefix = "io error: parse " + (dir / "_links.json").string() + ": ";
  struct Case {
    const char* text;
    const char* needle;
  };
  // Each case pairs malformed content with a fragment its error must contain: a missing field, the
  // wrong top-level type, a field of the wrong type, a short array or a duplicate key.
  const Case cases[] = {
      {R"([{"name":"a","created_at":"t"}])", "`url`"},
      {R"({"name":"a","url":"u","created_at":"t"})", "expected a sequence"},
      {R"([{"name":"a","url":"u","created_at":5}])", "`created_at`"},
      {R"([5])", "struct LinkConfig"},
      {R"([["a","u"]])", "struct LinkConfig"},
      {R"([["a","u",1]])", "expected a string"},
      {R"([{"name":"a","url":"u","created_at":"t","name":"b"}])", "name"},
      {"[", "line 1"},
  };
  for (const Case& c : cases) {
    test::write_all(dir / "_links.json", as_bytes(c.text));
    auto r = LinksTable::open(dir.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is(ErrorKind::Io)) << c.text;
    const std::string text = r.error().to_string();
    // rfind at position 0 is true only when the text starts with the prefix.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_NE(text.find(c.needle), std::string::npos) << c.text << " -> " << text;
  }
}

TEST(LinksTest, ReadErrorsOtherThanMissing) {
  TempDir dir;
  // A directory at the file's path makes the read fail with something other than "not found".
  std::filesystem::create_directories(dir / "_links.json");
  auto r = LinksTable::open(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: cannot read the links table " +
                                       (dir / "_links.json").string() +
                                       ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace halden
