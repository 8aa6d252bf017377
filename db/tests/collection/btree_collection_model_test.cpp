// Inserts, updates and deletes against a brute-force model: random operations
// with a fixed seed, with indexes on and off, in memory and disk-first mode,
// the collection reopened in the middle. After every operation the stored
// documents, the ids each call reports and the answers of indexed queries
// agree with the model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree_collection_support.h"
#include "collection/btree_collection.h"
#include "collection/update.h"
#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;
using test::TempDir;
using Ids = std::vector<std::uint64_t>;

// One parameter combination: disk_first picks the mode handed to test::mode, and indexes both
// writes the index definitions before the first open and makes the model enforce uniqueness of
// "u".
struct ModelCase {
  bool disk_first;
  bool indexes;  // field "a", unique "u", composite (a, b)
};

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

// The model: id -> document, and the rules of update and delete.
class Model {
 public:
  // The unique flag mirrors whether the unique index on "u" exists; without it the model accepts
  // repeated "u" values.
  explicit Model(bool unique) : unique_(unique) {}

  // Stamping "_id" with the id the collection returned and starting "_version" at 1 lets model
  // documents compare equal to the stored ones.
  void insert(std::uint64_t id, Json doc) {
    doc.set("_id", Json(id));
    doc.set("_version", Json(1));
    docs_[id] = std::move(doc);
  }

  // The ids an update changes, or nothing when the call must fail.
  std::optional<Ids> update(const Query& q, const Json& u) {
    // Changes are staged here and written to docs_ only after every check passes, so a failing
    // call leaves the model untouched, as the collection is expected to do.
    std::map<std::uint64_t, Json> changed;
    for (const auto& [id, doc] : docs_) {
      if (!query::matches_value(q, doc)) continue;
      Json fresh = doc;
      if (!update::apply_update(fresh, u)) return std::nullopt;
      // For example, {"$inc": {"_id": 1}} fails the whole call as soon as any document matches,
      // while an increment of 0 keeps "_id" and passes.
      if (!(*fresh.get("_id") == *doc.get("_id"))) return std::nullopt;  // "_id" is kept
      const Json* v = doc.get("_version");
      // Every model document got "_version" from insert, so v is set; a document at version 3
      // leaves this call at version 4.
      fresh.set("_version", Json(v->as_u64().value_or(0) + 1));
      changed.emplace(id, std::move(fresh));
    }
    if (unique_) {
      // Against the documents as they stand (own id excluded), and within the call.
      std::vector<std::pair<IndexValue, std::uint64_t>> taken;
      for (const auto& [id, fresh] : changed) {
        const Json* v = fresh.get("u");
        if (v == nullptr) continue;
        const IndexValue iv = IndexValue::from_json(*v);
        for (const auto& [other, doc] : docs_) {
          const Json* w = doc.get("u");
          if (other != id && w != nullptr && index::key_equal(IndexValue::from_json(*w), iv)) {
            return std::nullopt;
          }
        }
        for (const auto& [value, by] : taken) {
          if (by != id && index::key_equal(value, iv)) return std::nullopt;
        }
        taken.emplace_back(iv, id);
      }
    }
    // Ids come out ascending because changed is a std::map, and are compared in that order with
    // the collection's answer.
    Ids ids;
    for (auto& [id, fresh] : changed) {
      ids.push_back(id);
      docs_[id] = std::move(fresh);
    }
    return ids;
  }

  // Removal never fails; erase hands back the next iterator, so the walk continues without
  // skipping.
  Ids remove(const Query& q) {
    Ids ids;
    for (auto it = docs_.begin(); it != docs_.end();) {
      if (query::matches_value(q, it->second)) {
        ids.push_back(it->first);
        it = docs_.erase(it);
      } else {
        ++it;
      }
    }
    return ids;
  }

  // Predicts whether an insert is refused: true only with the unique index and an existing
  // document whose "u" is key_equal to the new one.
  bool holds_u(const Json& doc) const {
    const Json* v = doc.get("u");
    if (v == nullptr || !unique_) return false;
    for (const auto& [id, d] : docs_) {
      const Json* w = d.get("u");
      if (w != nullptr && index::key_equal(IndexValue::from_json(*w), IndexValue::from_json(*v))) {
        return true;
      }
    }
    return false;
  }

  // Ascending id order from the map, which is why the test sorts the ids it finds before
  // comparing.
  Ids matching(const Query& q) const {
    Ids ids;
    for (const auto& [id, doc] : docs_) {
      if (query::matches_value(q, doc)) ids.push_back(id);
    }
    return ids;
  }
  const std::map<std::uint64_t, Json>& docs() const { return docs_; }

 private:
  bool unique_;
  std::map<std::uint64_t, Json> docs_;
};

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& options) {
  return options[rng() % options.size()];
}

// A decimal string in [0, n); n = 8 gives "0" to "7". The small ranges make repeated "u" values
// and existing "_id" values likely.
std::string small(std::mt19937_64& rng, int n) { return std::to_string(rng() % static_cast<unsigned>(n)); }

std::string random_query(std::mt19937_64& rng) {
  const std::string k = small(rng, 8);
  // Braced-list elements are evaluated left to right, so every call draws from rng in the same
  // sequence whichever option is picked, keeping runs reproducible for a seed.
  return pick(rng, {"{}", R"({"a": )" + k + "}", R"({"a": {"$gte": )" + k + "}}",
                    R"({"b": ")" + pick(rng, {"x", "y", "z"}) + R"("})",
                    R"({"a": )" + k + R"(, "b": "x"})", R"({"n": {"$lt": )" + small(rng, 40) + "}}",
                    R"({"$or": [{"a": )" + k + R"(}, {"u": )" + small(rng, 60) + "}]}",
                    R"({"u": )" + small(rng, 60) + "}", R"({"c": {"$exists": true}})",
                    R"({"_id": )" + small(rng, 120) + "}", R"({"_id": )" + small(rng, 120) + R"(, "b": "x"})"});
}

std::string random_update(std::mt19937_64& rng) {
  const std::string k = small(rng, 8);
  return pick(rng, {R"({"$set": {"a": )" + k + "}}", R"({"$inc": {"n": )" + small(rng, 5) + "}}",
                    R"({"$unset": {"b": 1}})", R"({"$push": {"arr": )" + k + "}}",
                    R"({"$set": {"u": )" + small(rng, 60) + "}}", R"({"$rename": {"b": "c"}})",
                    R"({"$mul": {"n": 2}, "$set": {"b": "y"}})", R"({"$inc": {"b": 1}})",
                    R"({"$pull": {"arr": {"$lt": 4}}})", R"({"$set": {"a": 0.5}})",
                    R"({"$inc": {"_id": )" + small(rng, 2) + "}}"});
}

// Every document has "a", "b", "n" and "arr"; about one in three also gets "u" in [0, 60), so
// unique conflicts occur.
Json random_doc(std::mt19937_64& rng) {
  Json doc = parse_json(R"({"a": )" + small(rng, 8) + R"(, "b": ")" + pick(rng, {"x", "y", "z"}) +
                        R"(", "n": )" + small(rng, 40) + R"(, "arr": [1, 5]})");
  if (rng() % 3 == 0) doc.set("u", Json(static_cast<std::uint64_t>(rng() % 60)));
  return doc;
}

// Returning true keeps the walk going; a failed walk is recorded as a test failure, and whatever
// was gathered is still returned.
std::map<std::uint64_t, Json> stored(const BTreeCollection& c) {
  std::map<std::uint64_t, Json> out;
  EXPECT_TRUE(c.for_each_doc_arc_while([&](std::uint64_t id, const SharedDoc& d) -> Result<bool> {
                 out.emplace(id, *d);
                 return true;
               }).has_value());
  return out;
}

TEST_P(ModelTest, UpdatesAndDeletesAgreeWithTheModel) {
  const ModelCase k = GetParam();
  TempDir dir;
  // Definitions are written before the collection is first opened, so the indexes exist from the
  // first insert.
  if (k.indexes) {
    test::write_indexes(dir.path(), "c",
                        {test::field_index("a"), test::unique_index("u"), test::composite_index({"a", "b"})});
  }
  auto open = [&] {
    auto c = test::open_collection(dir.path(), "c", nullptr, test::mode(k.disk_first));
    c->set_log_sync_off(true);  // durability is not what this test is about
    return c;
  };
  auto c = open();
  Model model(k.indexes);
  // Each combination gets its own seed: disk_first adds 2 and indexes adds 1, giving four distinct
  // streams.
  std::mt19937_64 rng(20240501 + k.disk_first * 2 + k.indexes);
  // Under the thread sanitizer every find hands work to the scan pool's
  // threads at great cost; this single-threaded test checks results, not
  // races, so it runs fewer steps there.
#if defined(__SANITIZE_THREAD__)
  constexpr int kSteps = 150;
#else
  constexpr int kSteps = 1500;
#endif
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // At one third the collection is dropped and reopened while the model stays as it is, so the
    // state must come back from what was written so far.
    if (step == kSteps / 3) {
      c.reset();  // the process ends without a shutdown
      c = open();
    } else if (step == 2 * kSteps / 3) {
      ASSERT_TRUE(c->final_checkpoint());
      c->save_index_data();
      c.reset();
      c = open();
    }
    const unsigned op = static_cast<unsigned>(rng() % 10);
    // Roughly 40% inserts, 40% updates and 20% removes; inserts are forced while the model holds
    // fewer than 20 documents, so updates and removes have targets.
    if (op < 4 || model.docs().size() < 20) {
      Json doc = random_doc(rng);
      // Checked before inserting because model.insert runs only when the collection accepts the
      // document.
      const bool refused = model.holds_u(doc);
      auto r = c->insert(doc);
      ASSERT_EQ(r.has_value(), !refused) << json::write(doc);
      if (r) model.insert(*r, std::move(doc));
    } else if (op < 8) {
      const std::string q = random_query(rng), u = random_update(rng);
      const Query parsed = test::parse_q(q);
      auto expected = model.update(parsed, parse_json(u));
      // The collection gets raw JSON while the model gets a parsed Query; both must agree on
      // failure and on the changed ids.
      auto got = c->update(parse_json(q), parse_json(u));
      ASSERT_EQ(got.has_value(), expected.has_value()) << q << " " << u;
      if (got) {
        EXPECT_EQ(*got, *expected) << q << " " << u;
      }
    } else {
      const std::string q = random_query(rng);
      auto got = c->remove(parse_json(q));
      ASSERT_TRUE(got.has_value()) << q;
      // Remove is expected to succeed on every query, matching the model, which cannot fail.
      EXPECT_EQ(*got, model.remove(test::parse_q(q))) << q;
    }
    // Indexed answers against the model, every step; the whole content
    // every few steps.
    const std::string q = random_query(rng);
    auto found = c->find_with_options_arcs(parse_json(q), FindOptions{});
    ASSERT_TRUE(found.has_value());
    Ids ids;
    // Ids are read from each found document's "_id" and sorted to match the model's ascending
    // order.
    for (const SharedDoc& d : *found) ids.push_back(d->get("_id")->as_u64().value_or(0));
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(ids, model.matching(test::parse_q(q))) << q;
    // The count must equal the number of documents find returned for the same query.
    ASSERT_EQ(c->count_matching(parse_json(q)).value(), ids.size()) << q;
    // Step 0 is included, so the full content is compared right after the first operation.
    if (step % 50 == 0) {
      ASSERT_EQ(stored(*c), model.docs());
    }
  }
  // A last reopen without a checkpoint must still hold everything the model holds.
  c.reset();
  c = open();
  EXPECT_EQ(stored(*c), model.docs());
}

INSTANTIATE_TEST_SUITE_P(Modes, ModelTest,
                         ::testing::Values(ModelCase{false, false}, ModelCase{false, true},
                                           ModelCase{true, false}, ModelCase{true, true}),
                         [](const ::testing::TestParamInfo<ModelCase>& p) {
                           // Gives test names such as DiskFirst_Indexes or Memory_NoIndexes.
                           return std::string(p.param.disk_first ? "DiskFirst" : "Memory") +
                                  (p.param.indexes ? "_Indexes" : "_NoIndexes");
                         });

}  // namespace
}  // namespace halden
