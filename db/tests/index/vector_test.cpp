// The vector index: distances, reading vectors from documents, the graph's
// life cycle (threshold, rebuilds, drop, entry point) and the recall of a
// graph search against brute force.
#include "index/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "test_support.h"

namespace halden {
namespace {

using test::parse_json;

TEST(VectorDistance, Table) {
  struct Case {
    std::vector<float> a, b;
    VectorMetric metric;
    float expect;
  };
  const Case cases[] = {
      {{1, 0}, {0, 1}, VectorMetric::Cosine, 1},
      {{1, 0}, {2, 0}, VectorMetric::Cosine, 0},
      {{0, 0}, {3, 4}, VectorMetric::Cosine, 1},
      {{3, 4}, {0, 0}, VectorMetric::Cosine, 1},
      {{1, 0}, {-1, 0}, VectorMetric::Cosine, 2},
      {{0, 0}, {3, 4}, VectorMetric::Euclidean, 5},
      {{1, 2}, {3, 4}, VectorMetric::DotProduct, -11},
      {{}, {}, VectorMetric::Cosine, 1},
      {{}, {}, VectorMetric::Euclidean, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(vector::compute_distance(c.a, c.b, c.metric), c.expect)
        << vector::metric_name(c.metric);
  }
  const float neg_zero = vector::compute_distance({}, {}, VectorMetric::DotProduct);
  EXPECT_EQ(neg_zero, 0.0f);
  EXPECT_TRUE(std::signbit(neg_zero));
  // Over the length of a: extra elements of b are not read.
  EXPECT_FLOAT_EQ(vector::compute_distance(std::vector<float>{3}, std::vector<float>{0, 100},
                                           VectorMetric::Euclidean),
                  3);
  EXPECT_EQ(vector::metric_name(VectorMetric::Cosine), "cosine");
  EXPECT_EQ(vector::metric_name(VectorMetric::Euclidean), "euclidean");
  EXPECT_EQ(vector::metric_name(VectorMetric::DotProduct), "dotproduct");
}

TEST(VectorIndex, ReadingVectors) {
  VectorIndex ix("emb.v", 3, VectorMetric::Euclidean);
  for (const char* doc :
       {R"({})", R"({"emb":{"v":"x"}})", R"({"emb":{"v":[1,"2",3]}})", R"({"emb":[{"v":[1,2,3]}]})",
        R"({"emb":{"v":{"0":1}}})", R"({"emb.v":[1,2,3]})"}) {
    EXPECT_TRUE(ix.insert(1, parse_json(doc)).has_value()) << doc;
    EXPECT_TRUE(ix.vectors().empty()) << doc;
  }
  EXPECT_FALSE(ix.flat_cache().dirty());

  const auto refused = ix.insert(1, parse_json(R"({"emb":{"v":[1,2]}})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "vector dimension mismatch: expected 3, got 2");
  EXPECT_TRUE(ix.vectors().empty());

  // Numbers of every form become the nearest float of their double value.
  ASSERT_TRUE(ix.insert(2, parse_json(R"({"emb":{"v":[1, 2.5, 1e40]}})")).has_value());
  const auto& v = ix.vectors().at(2);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.5f);
  EXPECT_TRUE(std::isinf(v[2]));
  EXPECT_TRUE(ix.flat_cache().dirty());
}

Json vec_doc(std::initializer_list<double> xs) {
  JsonArray a;
  for (double x : xs) a.push_back(Json(x));
  Json d = Json::object();
  d.set("v", Json(std::move(a)));
  return d;
}

TEST(VectorIndex, GraphFollowsTheThreshold) {
  VectorIndex ix("v", 2, VectorMetric::Euclidean, 4, HnswParams{.seed = 1});
  for (std::uint64_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(ix.insert(id, vec_doc({double(id), 0})).has_value());
  }
  EXPECT_EQ(ix.graph(), nullptr);
  ASSERT_TRUE(ix.insert(4, vec_doc({4, 0})).has_value());
  ASSERT_NE(ix.graph(), nullptr);
  EXPECT_EQ(ix.graph()->nodes().size(), 4u);
  EXPECT_EQ(ix.graph()->live_nodes(), 4u);

  // Fewer than five nodes: every removal rebuilds (5 x 1 > 4).
  ix.remove(4);
  ASSERT_NE(ix.graph(), nullptr);
  EXPECT_EQ(ix.graph()->nodes().size(), 3u);
  EXPECT_EQ(ix.graph()->deleted(), 0u);
  ix.remove(3);
  ASSERT_NE(ix.graph(), nullptr);  // 2 is not below 4 / 2
  ix.remove(2);
  EXPECT_EQ(ix.graph(), nullptr);  // 1 is below 2: dropped
  // Back at the threshold, the graph is built again from every vector.
  for (std::uint64_t id = 2; id <= 4; ++id) {
    ASSERT_TRUE(ix.insert(id, vec_doc({double(id), 1})).has_value());
  }
  ASSERT_NE(ix.graph(), nullptr);
  EXPECT_EQ(ix.graph()->nodes().size(), 4u);

  // Threshold 1: 1 / 2 is 0, so the graph is never dropped.
  VectorIndex one("v", 2, VectorMetric::Euclidean, 1, HnswParams{.seed = 1});
  ASSERT_TRUE(one.insert(1, vec_doc({1, 1})).has_value());
  ASSERT_NE(one.graph(), nullptr);
  one.remove(1);
  ASSERT_NE(one.graph(), nullptr);
  EXPECT_EQ(one.graph()->live_nodes(), 0u);
  EXPECT_FALSE(one.graph()->entry_point().has_value());
}

TEST(VectorIndex, RebuildAfterAFifthRemoved) {
  VectorIndex ix("v", 2, VectorMetric::Euclidean, 1, HnswParams{.seed = 7});
  for (std::uint64_t id = 1; id <= 10; ++id) {
    ASSERT_TRUE(ix.insert(id, vec_doc({double(id), double(id % 3)})).has_value());
  }
  ix.remove(1);
  ix.remove(2);
  EXPECT_EQ(ix.graph()->nodes().size(), 10u);  // 10 is not above 10
  EXPECT_EQ(ix.graph()->deleted(), 2u);
  ix.remove(3);  // 15 > 10: rebuilt from the seven vectors
  EXPECT_EQ(ix.graph()->nodes().size(), 7u);
  EXPECT_EQ(ix.graph()->deleted(), 0u);
}

TEST(HnswGraph, EntryPointAndReinsert) {
  VectorMap vectors;
  HnswGraph g(HnswParams{.seed = 3});
  for (std::uint64_t id = 1; id <= 6; ++id) {
    vectors[id] = {float(id), 0};
    g.insert(id, vectors, VectorMetric::Euclidean);
  }
  const auto entry = *g.entry_point();
  const std::uint64_t entry_doc = g.nodes()[entry].doc_id;
  vectors.erase(entry_doc);
  ASSERT_TRUE(g.remove(entry_doc));
  ASSERT_TRUE(g.entry_point().has_value());
  EXPECT_NE(*g.entry_point(), entry);
  EXPECT_FALSE(g.nodes()[*g.entry_point()].levels.empty());
  EXPECT_TRUE(g.nodes()[entry].levels.empty());  // stays as a removed node
  // No live node links to the removed node.
  for (const auto& n : g.nodes()) {
    for (const auto& level : n.levels) {
      EXPECT_EQ(std::count(level.begin(), level.end(), entry), 0);
    }
  }
  EXPECT_FALSE(g.remove(entry_doc));

  // Re-inserting a document gives it a new node index.
  const auto before = *g.node_of(2);
  ASSERT_TRUE(g.remove(2));
  g.insert(2, vectors, VectorMetric::Euclidean);
  EXPECT_EQ(*g.node_of(2), g.nodes().size() - 1);
  EXPECT_NE(*g.node_of(2), before);
  EXPECT_TRUE(g.nodes()[before].levels.empty());

  for (std::uint64_t id = 1; id <= 6; ++id) g.remove(id);
  EXPECT_FALSE(g.entry_point().has_value());
  EXPECT_EQ(g.top_level(), 0u);
  // A node inserted without an entry point stays unlinked.
  g.insert(3, vectors, VectorMetric::Euclidean);
  EXPECT_FALSE(g.entry_point().has_value());
}

// Neighbour lists stay within their limits (nodes with a vector), and the
// node map names only live nodes.
void expect_graph_sound(const HnswGraph& g, const VectorMap& vectors, const HnswParams& p) {
  std::size_t live = 0;
  for (std::size_t i = 0; i < g.nodes().size(); ++i) {
    const auto& n = g.nodes()[i];
    if (n.levels.empty()) continue;
    const auto mapped = g.node_of(n.doc_id);
    if (mapped && *mapped == i) ++live;
    if (!vectors.count(n.doc_id)) continue;
    for (std::size_t l = 0; l < n.levels.size(); ++l) {
      EXPECT_LE(n.levels[l].size(), l == 0 ? p.m0 : p.m);
      EXPECT_EQ(std::count(n.levels[l].begin(), n.levels[l].end(), i), 0);
    }
  }
  EXPECT_EQ(live, g.live_nodes());
}

// The k nearest document ids by a graph search: greedy descent to level 1,
// then a best-first search of level 0.
std::vector<std::uint64_t> graph_knn(const VectorIndex& ix, const std::vector<float>& q,
                                     std::size_t k, std::size_t ef) {
  const HnswGraph& g = *ix.graph();
  const auto cur = g.search_layer_greedy(q, *g.entry_point(), 1, ix.vectors(), ix.metric());
  const auto w = g.search_layer(q, {cur}, std::max(ef, k), 0, ix.vectors(), ix.metric());
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < w.size() && out.size() < k; ++i) {
    out.push_back(g.nodes()[w[i].second].doc_id);
  }
  return out;
}

std::vector<std::uint64_t> brute_knn(const VectorIndex& ix, const std::vector<float>& q,
                                     std::size_t k) {
  std::vector<std::pair<float, std::uint64_t>> all;
  for (const auto& [id, v] : ix.vectors()) {
    all.emplace_back(vector::compute_distance(q, v, ix.metric()), id);
  }
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

TEST(HnswGraph, RecallAgainstBruteForce) {
  constexpr std::size_t kDim = 16, kCount = 2000, kQueries = 100, kK = 10, kEf = 64;
  for (const VectorMetric metric :
       {VectorMetric::Euclidean, VectorMetric::Cosine, VectorMetric::DotProduct}) {
    std::mt19937_64 rng(12345);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const HnswParams params{.m = 12, .m0 = 24, .ef_construction = 100, .seed = 99};
    VectorIndex ix("v", kDim, metric, 100, params);
    for (std::uint64_t id = 1; id <= kCount; ++id) {
      Json d = Json::object();
      JsonArray a;
      for (std::size_t i = 0; i < kDim; ++i) a.push_back(Json(double(normal(rng))));
      d.set("v", Json(std::move(a)));
      ASSERT_TRUE(ix.insert(id, d).has_value());
    }
    // Remove a tenth, which leaves dead nodes behind without a rebuild.
    for (std::uint64_t id = 1; id <= kCount; id += 10) ix.remove(id);
    ASSERT_NE(ix.graph(), nullptr);
    EXPECT_GT(ix.graph()->deleted(), 0u);
    expect_graph_sound(*ix.graph(), ix.vectors(), params);

    std::size_t found = 0;
    for (std::size_t qn = 0; qn < kQueries; ++qn) {
      std::vector<float> q(kDim);
      for (auto& x : q) x = normal(rng);
      const auto truth = brute_knn(ix, q, kK);
      const auto got = graph_knn(ix, q, kK, kEf);
      const std::set<std::uint64_t> truth_set(truth.begin(), truth.end());
      for (auto id : got) found += truth_set.count(id);
    }
    const double recall = double(found) / double(kQueries * kK);
    EXPECT_GE(recall, 0.95) << vector::metric_name(metric);
  }
}

TEST(HnswGraph, SearchLayerEdgeCases) {
  VectorMap vectors{{1, {0, 0}}, {2, {1, 0}}, {3, {2, 0}}};
  HnswGraph g(HnswParams{.seed = 5});
  for (std::uint64_t id = 1; id <= 3; ++id) g.insert(id, vectors, VectorMetric::Euclidean);
  const std::vector<float> q{2.1f, 0};
  // ef 0 still returns the entry nodes it was given.
  const auto zero = g.search_layer(q, {0}, 0, 0, vectors, VectorMetric::Euclidean);
  ASSERT_EQ(zero.size(), 1u);
  // A wide search of level 0 finds every node, closest first.
  const auto all = g.search_layer(q, {0}, 10, 0, vectors, VectorMetric::Euclidean);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(g.nodes()[all[0].second].doc_id, 3u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // A node whose document has no vector is infinitely far.
  vectors.erase(3);
  EXPECT_TRUE(std::isinf(g.distance(q, *g.node_of(3), vectors, VectorMetric::Euclidean)));
  // Vectors whose sums overflow give NaN or infinite distances without
  // breaking the ordering.
  VectorMap huge{{1, {3e38f, -3e38f}}, {2, {-3e38f, 3e38f}}, {3, {0, 0}}};
  HnswGraph h(HnswParams{.seed = 5});
  for (std::uint64_t id = 1; id <= 3; ++id) h.insert(id, huge, VectorMetric::Cosine);
  const std::vector<float> big{3e38f, 3e38f};
  const auto r = h.search_layer(big, {0, 1, 2}, 2, 0, huge, VectorMetric::Cosine);
  EXPECT_LE(r.size(), 3u);
}

}  // namespace
}  // namespace halden
