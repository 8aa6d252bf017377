// Object records, etags, times, file names, bucket names and settings of the
// blob store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/blob.h"
#include "test_support.h"

namespace halden {
namespace {

TEST(BlobMetaTest, BucketNameRules) {
  // 63 characters is the longest valid name and 64 the shortest too long.
  const std::string k63(63, 'a'), k64(64, 'a');
  struct Case {
    std::string name;
    const char* message;  // nullptr: valid
  };
  const char* kLength = "bucket name must be 1-63 characters";
  const char* kInvalid = "bucket name contains invalid characters";
  const char* kEnds = "bucket name must start and end with an alphanumeric character";
  const char* kChars = "bucket name must be alphanumeric, hyphens, dots, or underscores";
  const std::vector<Case> cases = {
      {"a", nullptr},
      {"0", nullptr},
      {k63, nullptr},
      {"a.b", nullptr},
      {"my-bucket_1", nullptr},
      {"", kLength},
      {k64, kLength},
      {"a..b", kInvalid},
      {"a/b", kInvalid},
      {"a\\b", kInvalid},
      {std::string("a\0b", 3), kInvalid},
      {"a/.", kInvalid},  // step 2 decides before step 3
      {"..", kInvalid},
      {".", kEnds},
      {"-a", kEnds},
      {"a_", kEnds},
      {"a b", kChars},
      {"a:b", kChars},
      {"a\xC3\xA9" "b", kChars},
  };
  for (const Case& c : cases) {
    const Status st = BlobStore::validate_bucket_name(c.name);
    if (c.message == nullptr) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      // Every refusal is an io error whose text is the given message.
      EXPECT_EQ(st.error().to_string(), std::string("io error: ") + c.message) << c.name;
    }
  }
}

TEST(BlobMetaTest, EtagIsTheFirstHalfOfTheSha256InHex) {
  // The empty input still has a digest; each result is 32 hex characters, half of the 64 a SHA-256
  // digest gives.
  EXPECT_EQ(blob::etag({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(blob::etag(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(BlobMetaTest, CreatedAtCalendar) {
  // Seconds since the Unix epoch; the pairs of dates in 2000 and 2100 lie 86400 seconds, one day,
  // apart, so the day after February 28 or 29 must be March 1.
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1000000000, "2001-09-09T01:46:40Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // 2000 is a leap year
      {951868800, "2000-03-01T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not
      {1704067199, "2023-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(blob::format_created_at(secs), text) << secs;
}

TEST(BlobMetaTest, ObjectFileNames) {
  struct Case {
    const char* name;
    // nullopt means the name is refused.
    std::optional<std::uint64_t> meta;
  };
  const std::vector<Case> cases = {
      {"12.meta", 12},
      {"00012.meta", 12},
      {"+12.meta", 12},
      {"0.meta", 0},
      {"18446744073709551615.meta", UINT64_MAX},
      {"18446744073709551616.meta", std::nullopt},
      {"12a.meta", std::nullopt},
      {"-12.meta", std::nullopt},
      {"+.meta", std::nullopt},
      {"++1.meta", std::nullopt},
      {".meta", std::nullopt},
      {"12.meta.corrupt", std::nullopt},
      {"12.data", std::nullopt},
  };
  // One leading plus sign is accepted, a minus sign or a second plus is not, and the number must
  // be followed by exactly the given suffix.
  for (const Case& c : cases) EXPECT_EQ(blob::parse_object_number(c.name, ".meta"), c.meta) << c.name;
  EXPECT_EQ(blob::parse_object_number("7.data", ".data"), 7u);
  // With the longer suffix the same name that ".meta" refused parses to 12.
  EXPECT_EQ(blob::parse_object_number("12.meta.corrupt", ".meta.corrupt"), 12u);
}

// A record with every field, written in the fixed key order.
TEST(BlobMetaTest, WritesTheRecordByteExactly) {
  ObjectMeta m;
  m.key = "docs/\xC3\xA9t\xC3\xA9.txt";
  m.bucket = "b";
  m.size = 300;
  m.content_type = "text/plain; charset=\"utf-8\"";
  m.etag = "0123456789abcdef0123456789abcdef";
  m.created_at = "2001-09-09T01:46:40Z";
  m.metadata = {{"owner", "x"}};
  m.storage_compression = "zstd";
  m.stored_size = 17;
  EXPECT_EQ(blob::write_meta(m),
            "{\"key\":\"docs/\xC3\xA9t\xC3\xA9.txt\",\"bucket\":\"b\",\"size\":300,"
            "\"content_type\":\"text/plain; charset=\\\"utf-8\\\"\","
            "\"etag\":\"0123456789abcdef0123456789abcdef\",\"created_at\":\"2001-09-09T01:46:40Z\","
            "\"metadata\":{\"owner\":\"x\"},\"storage_compression\":\"zstd\",\"stored_size\":17,"
            "\"format_version\":1}");
  // Reading the written text must give back a record equal to the original.
  auto back = blob::read_meta(blob::write_meta(m));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);

  // The caller's form: the same keys, omissions kept.
  m.storage_compression.reset();
  m.stored_size.reset();
  // Unset optional fields are left out of the caller's form rather than written as null.
  EXPECT_EQ(json::write(blob::object_meta_to_json(m)),
            "{\"key\":\"docs/\xC3\xA9t\xC3\xA9.txt\",\"bucket\":\"b\",\"size\":300,"
            "\"content_type\":\"text/plain; charset=\\\"utf-8\\\"\","
            "\"etag\":\"0123456789abcdef0123456789abcdef\",\"created_at\":\"2001-09-09T01:46:40Z\","
            "\"metadata\":{\"owner\":\"x\"},\"format_version\":1}");
  // A list of records is written as a JSON array.
  EXPECT_EQ(json::write(blob::object_metas_to_json({m, m})).front(), '[');
}

TEST(BlobMetaTest, ReadsRecordsLeniently) {
  const std::string base =
      R"("key":"k","bucket":"b","size":3,"content_type":"t","etag":"e","created_at":"c","metadata":{"a":"1"})";
  auto plain = blob::read_meta("{" + base + "}");
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Absent format_version reads as 1, and absent optional fields stay unset.
  EXPECT_EQ(plain->format_version, 1u);
  EXPECT_FALSE(plain->storage_compression);
  EXPECT_FALSE(plain->stored_size);
  EXPECT_EQ(plain->metadata.at("a"), "1");

  auto extra = blob::read_meta(
      "{" + base + R"(,"extra":[1,{"key":2}],"extra":0,"storage_compression":null,"stored_size":null,"format_version":0})");
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->format_version, 0u);
  EXPECT_FALSE(extra->storage_compression);
  EXPECT_FALSE(extra->stored_size);
}

TEST(BlobMetaTest, UnreadableRecords) {
  const std::string head = R"("key":"k","bucket":"b",)";
  const std::string tail = R"("content_type":"t","etag":"e","created_at":"c","metadata":{})";
  struct Case {
    std::string text;
    const char* needle;  // in the error's text
  };
  const std::vector<Case> cases = {
      {"not json", "line 1"},
      {"[1]", "expected struct ObjectMeta"},
      {"{" + head + R"("size":3,"content_type":"t","etag":"e","created_at":"c"})", "`metadata`"},
      {"{" + head + tail + "}", "`size`"},
      {"{" + head + R"("size":-1,)" + tail + "}", "`size`"},
      {"{" + head + R"("size":1.5,)" + tail + "}", "`size`"},
      {"{" + head + R"("size":"3",)" + tail + "}", "`size`"},
      {"{" + head + R"("size":3,"key":"again",)" + tail + "}", "duplicate field `key`"},
      {"{" + head + R"("size":3,)" + tail + R"(,"format_version":4294967296})", "format_version"},
      {"{" + head + R"("size":3,"content_type":"t","etag":"e","created_at":"c","metadata":{"a":1}})",
       "metadata"},
  };
  for (const Case& c : cases) {
    auto r = blob::read_meta(c.text);
    ASSERT_FALSE(r) << c.text;
    // Every failure, whether of syntax or of shape, is reported as a Json error.
    EXPECT_TRUE(r.error().is(ErrorKind::Json)) << c.text;
    EXPECT_NE(r.error().text().find(c.needle), std::string::npos) << c.text << " -> " << r.error().text();
  }
}

TEST(BlobMetaTest, ContentTypesThatAreNeverCompressed) {
  // The match ignores letter case but takes the whole string, so parameters or a leading space in
  // the cases below make it false.
  for (const char* t : {"image/png", "IMAGE/PNG", "video/mp4", "audio/ogg", "application/pdf",
                        "Application/ZIP", "application/x-7z-compressed",
                        "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                        "application/vnd.oasis.opendocument.text"}) {
    EXPECT_TRUE(blob::is_precompressed_type(t)) << t;
  }
  for (const char* t : {"text/plain", "application/pdf; x=y", " application/pdf", "application/json",
                        "imagex/png", ""}) {
    EXPECT_FALSE(blob::is_precompressed_type(t)) << t;
  }
}

TEST(BlobMetaTest, Switches) {
  // Only "1", "on" and "true" in any letter case count as on; surrounding spaces or any other word
  // are off.
  for (const char* on : {"1", "on", "ON", "True", "tRUE"}) EXPECT_TRUE(blob::switch_on(on)) << on;
  for (const char* off : {"yes", "2", "1 ", " on", "0", "", "\xFF"}) {
    EXPECT_FALSE(blob::switch_on(off)) << off;
  }
  // A null string counts as off.
  EXPECT_FALSE(blob::switch_on(nullptr));
}

TEST(BlobMetaTest, LossyUtf8) {
  // Valid text passes through unchanged.
  EXPECT_EQ(blob::utf8_lossy("ab\xC3\xA9"), "ab\xC3\xA9");
  EXPECT_EQ(blob::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A sequence cut short is one replacement; lone continuation bytes one each.
  EXPECT_EQ(blob::utf8_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(blob::utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halden
