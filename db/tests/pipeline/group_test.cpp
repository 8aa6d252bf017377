// Group keys: SipHash-1-3 itself, the bytes each JSON value adds to a key hash,
// and the table's handling of colliding hashes. The grouping behaviour over
// documents is in fixtures/stages.json.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/group.h"
#include "pipeline/row_chunks.h"
#include "pipeline/siphash.h"
#include "test_support.h"

namespace halden::pipeline {
namespace {

using test::parse_json;

std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string le64(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

template <class H>
std::uint64_t hash_whole(std::string_view m, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  H h(k0, k1);
  h.write(m);
  return h.finish();
}

using Sip24 = SipHasher<2, 4>;

TEST(SipHash, PublishedSipHash24Vectors) {
  // The reference vectors of SipHash-2-4 (key 00..0f, messages 00, 00 01, ...),
  // which check the word handling that SipHash-1-3 shares.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0F0E0D0C0B0A0908ull;
  std::string m;
  for (int i = 0; i < 15; ++i) m.push_back(static_cast<char>(i));
  EXPECT_EQ(hash_whole<Sip24>("", k0, k1), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(hash_whole<Sip24>(std::string_view(m).substr(0, 1), k0, k1), 0x74f839c593dc67fdull);
  EXPECT_EQ(hash_whole<Sip24>(m, k0, k1), 0xa129ca6149be45e5ull);
}

TEST(SipHash, SipHash13WithZeroKeys) {
  // Values of SipHash-1-3 with both keys 0 from an independent implementation.
  EXPECT_EQ(hash_whole<SipHasher13>(le64(1) + le64(1) + bytes_of({1})), 0xa1c36474ea0a203cull);
  std::string m;
  for (int i = 0; i < 15; ++i) m.push_back(static_cast<char>(i));
  EXPECT_EQ(hash_whole<SipHasher13>(m), 0xf30eb725bb91c9eaull);
}

TEST(SipHash, PiecesHashLikeTheWhole) {
  std::string m;
  for (int i = 0; i < 41; ++i) m.push_back(static_cast<char>(i * 7));
  const std::uint64_t whole = hash_whole<SipHasher13>(m);
  for (std::size_t cut = 0; cut <= m.size(); ++cut) {
    SipHasher13 h;
    h.write(std::string_view(m).substr(0, cut));
    for (char c : std::string_view(m).substr(cut)) h.write_u8(static_cast<std::uint8_t>(c));
    EXPECT_EQ(h.finish(), whole) << cut;
  }
  SipHasher13 words;
  words.write_u8(9);
  words.write_u64(0x1122334455667788ull);
  EXPECT_EQ(words.finish(), hash_whole<SipHasher13>(bytes_of({9}) + le64(0x1122334455667788ull)));
}

// The key hash of a one-part key, from the bytes the table gives.
std::uint64_t single_key_hash(const std::string& value_bytes) {
  return hash_whole<SipHasher13>(le64(1) + value_bytes);
}

TEST(GroupKeyHash, BytesOfEachKindOfValue) {
  const struct {
    const char* value;
    std::string bytes;
  } cases[] = {
      {"null", le64(0)},
      {"true", le64(1) + bytes_of({1})},
      {"false", le64(1) + bytes_of({0})},
      {"-5", le64(2) + le64(static_cast<std::uint64_t>(-5))},
      {"-0", le64(2) + le64(0)},
      {"2.0", le64(3) + le64(0x4000000000000000ull)},
      {"18446744073709551615", le64(3) + le64(0x43F0000000000000ull)},
      {R"("ab")", le64(5) + "ab" + bytes_of({0xFF})},
      {R"("2024-01-05")", le64(4) + le64(1704412800000ull)},
      {R"("2024-01-05T00:00:00Z")", le64(4) + le64(1704412800000ull)},
      {R"("2024-13-05")", le64(5) + "2024-13-05" + bytes_of({0xFF})},
      {R"("2024-01-0")", le64(5) + "2024-01-0" + bytes_of({0xFF})},
      {R"([1,{"b":2,"a":"x"}])", le64(5) + R"([1,{"b":2,"a":"x"}])" + bytes_of({0xFF})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_fast_key_single(parse_json(c.value)), single_key_hash(c.bytes)) << c.value;
  }
  // The 17 bytes of the key true.
  EXPECT_EQ(compute_fast_key_single(Json(true)), 0xa1c36474ea0a203cull);
}

TEST(GroupKeyHash, CompoundKeysHashTheirPartCountAndParts) {
  // {"a": null, "b": "ab"}: u64 2, u64 0, u64 5, "ab", 0xFF (27 bytes).
  const std::string bytes = le64(2) + le64(0) + le64(5) + "ab" + bytes_of({0xFF});
  ASSERT_EQ(bytes.size(), 27u);
  SipHasher13 h;
  h.write_u64(2);
  hash_json_value(Json(), h);
  hash_json_value(Json("ab"), h);
  EXPECT_EQ(h.finish(), hash_whole<SipHasher13>(bytes));
}

TEST(GroupTable, CollidingHashesNeverMergeKeys) {
  // The texts of one date hash alike; their groups stay apart and each later
  // document finds its own group through the collision list.
  auto key = parse_expression(parse_json(R"("$k")"));
  ASSERT_TRUE(key.has_value());
  const GroupKey group_key = GroupKey::one(std::move(*key));
  auto sum = parse_accumulator(parse_json(R"({"$sum": "$v"})"));
  ASSERT_TRUE(sum.has_value());
  const std::vector<NamedAccumulator> accumulators{{"s", *sum}};
  ASSERT_EQ(compute_fast_key_single(Json("2024-01-05")),
            compute_fast_key_single(Json("2024-01-05T00:00:00.000+00:00")));
  GroupTable table(group_key, accumulators, 0);
  for (const char* d :
       {R"({"k":"2024-01-05","v":1})", R"({"k":"2024-01-05T00:00:00.000+00:00","v":2})",
        R"({"k":"2024-01-05T00:00:00Z","v":4})", R"({"k":"2024-01-05T00:00:00.000+00:00","v":8})",
        R"({"k":"2024-01-05","v":16})"}) {
    table.add(parse_json(d));
  }
  EXPECT_EQ(json::write(Json(table.take_documents())),
            R"([{"_id":"2024-01-05","s":17},{"_id":"2024-01-05T00:00:00.000+00:00","s":10},)"
            R"({"_id":"2024-01-05T00:00:00Z","s":4}])");
}

TEST(GroupTable, ManyRowsFoldAsOneAtATime) {
  // Inputs of several row chunks read their keys and numeric inputs on the
  // scan pool first; the groups, their order and every state (float sums in
  // input order, first and last, ties of min) must be those of `add`.
  std::vector<Json> docs;
  const Json keys[] = {Json(1), Json(1.0), Json("2024-01-05"), Json("2024-01-05T00:00:00.000+00:00"),
                       Json(), Json(true)};
  for (std::size_t i = 0; i < 3 * kChunkRows + 5; ++i) {
    Json d = Json::object();
    if (i % 7 != 3) d.set("k", keys[(i * 2654435761u) % 6]);
    d.set("v", Json(0.1 * static_cast<double>((i * 40503u) % 97)));
    if (i % 5 == 0) d.set("v", Json("text"));
    docs.push_back(std::move(d));
  }
  auto accumulators_of = [](const char* spec) {
    std::vector<NamedAccumulator> out;
    const Json specs = parse_json(spec);
    for (const JsonMember& m : specs.as_object()) {
      auto acc = parse_accumulator(m.value);
      EXPECT_TRUE(acc.has_value()) << m.key;
      if (acc) out.push_back({m.key, std::move(*acc)});
    }
    return out;
  };
  const std::vector<NamedAccumulator> accumulators = accumulators_of(
      R"({"s": {"$sum": "$v"}, "a": {"$avg": "$v"}, "n": {"$count": {}}, "f": {"$first": "$v"},
          "l": {"$last": "$v"}, "m": {"$min": "$v"}, "x": {"$max": "$k"}})");
  std::vector<GroupKey> group_keys;
  group_keys.push_back(GroupKey());
  group_keys.push_back(GroupKey::one(*parse_expression(parse_json(R"("$k")"))));
  group_keys.push_back(GroupKey::compound({{"a", *parse_expression(parse_json(R"("$k")"))}}));
  for (const GroupKey& key : group_keys) {
    GroupTable one_at_a_time(key, accumulators, docs.size());
    for (const Json& d : docs) one_at_a_time.add(d);
    GroupTable each(key, accumulators, docs.size());
    each.add_each(docs.size(), [&](std::size_t i) -> const Json& { return docs[i]; });
    EXPECT_EQ(json::write(Json(each.take_documents())),
              json::write(Json(one_at_a_time.take_documents())));
  }
}

}  // namespace
}  // namespace halden::pipeline
