// The vector index a collection keeps for one dotted field: the numeric
// vector found there in each document (32-bit floats, all of one dimension),
// a distance metric and, once enough vectors are present, an HNSW proximity
// graph over them.
//
// Distances (smaller is closer; all arithmetic in 32-bit floats):
//   cosine      1 - (a.b) / (|b| * |a|), and 1 when |b| * |a| is 0
//   euclidean   sqrt(sum (a_i - b_i)^2)
//   dotproduct  -(a.b)
// For vectors of length 0 they are 1, 0 and -0.
//
// Reading a document's vector: split the field at "." and follow objects
// only; the value reached must be an array of numbers, each converted to the
// nearest double and then to the nearest float. Anything else gives no vector
// and no error; a vector of another length than the dimension is refused
// with "vector dimension mismatch: expected D, got N".
//
// The graph exists while the vector count is at least the graph threshold:
// the insert that reaches it builds the graph from every vector, later inserts
// add one node each. A removal unlinks the document's node (it stays in the
// node list with no levels); once removed nodes are more than a fifth of all
// nodes the graph is rebuilt, and below half the threshold (integer division)
// it is dropped. Node levels are drawn as floor(-ln(u) * mL) for u uniform in
// [0, 1) from 53 random bits; u = 0 is drawn as 2^-53, so a level stays below
// 37 * mL + 1.
//
// Ordering inside the graph: pairs of (distance, node index) are compared by
// distance, then by node index; a NaN distance (from vectors whose floats
// overflow) orders as +infinity, so the orderings stay strict and total.
//
// Concurrency: none of its own except the flat cache's mutex; the collection's
// vector-index lock serialises inserts and removals.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace halden {

// The metric; the value is its code in index descriptions.
enum class VectorMetric : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2 };

using VectorMap = std::unordered_map<std::uint64_t, std::vector<float>>;

namespace vector {

// "cosine", "euclidean" or "dotproduct".
std::string_view metric_name(VectorMetric metric) noexcept;

// The distance of a and b over the length of a (b at least as long).
float compute_distance(std::span<const float> a, std::span<const float> b,
                       VectorMetric metric) noexcept;

}  // namespace vector

// Graph parameters; every graph of an index is built with them.
struct HnswParams {
  std::size_t m = 16;                 // neighbours per node above level 0
  std::size_t m0 = 32;                // neighbours per node at level 0
  std::size_t ef_construction = 200;  // candidate-list size while inserting
  double ml = 0.36067376022224085;    // level multiplier, 1 / ln(16)
  // Levels are drawn from the process's generator, seeded from the operating
  // system; with a seed, each graph draws from its own generator seeded with
  // it, so that a build is repeatable (tests, benchmarks).
  std::optional<std::uint64_t> seed;
};

struct HnswNode {
  // One entry per level 0 .. the node's level: the neighbour node indexes.
  // Empty for a removed node.
  std::vector<std::vector<std::uint32_t>> levels;
  std::uint64_t doc_id = 0;
};

class HnswGraph {
 public:
  using NodeIndex = std::uint32_t;
  // (distance, node index)
  using Scored = std::pair<float, NodeIndex>;

  explicit HnswGraph(const HnswParams& params);

  // Adds a node for the document (a document that already has a node gets a
  // second one: callers remove before they re-insert).
  void insert(std::uint64_t id, const VectorMap& vectors, VectorMetric metric);
  // Unlinks the document's node from every neighbour and empties its levels;
  // moves the entry point to another live node when it was the entry point.
  // False when the document has no node.
  bool remove(std::uint64_t id);

  // Greedy descent from `entry` through the levels from the top level down to
  // `lowest_level`, each time moving to the closest neighbour while it is
  // strictly closer.
  NodeIndex search_layer_greedy(std::span<const float> query, NodeIndex entry,
                                std::size_t lowest_level, const VectorMap& vectors,
                                VectorMetric metric) const;
  // Best-first search of one level, keeping the `ef` closest; closest first.
  std::vector<Scored> search_layer(std::span<const float> query,
                                   const std::vector<NodeIndex>& entries, std::size_t ef,
                                   std::size_t level, const VectorMap& vectors,
                                   VectorMetric metric) const;
  // The distance to the node's document's vector; +infinity without one.
  float distance(std::span<const float> query, NodeIndex node, const VectorMap& vectors,
                 VectorMetric metric) const;

  std::optional<NodeIndex> entry_point() const noexcept { return entry_point_; }
  std::size_t top_level() const noexcept { return top_level_; }
  const std::vector<HnswNode>& nodes() const noexcept { return nodes_; }
  std::optional<NodeIndex> node_of(std::uint64_t id) const;
  std::size_t live_nodes() const noexcept { return node_of_doc_.size(); }
  std::size_t deleted() const noexcept { return deleted_; }

 private:
  std::size_t draw_level();

  std::optional<NodeIndex> entry_point_;
  std::vector<HnswNode> nodes_;
  std::unordered_map<std::uint64_t, NodeIndex> node_of_doc_;
  std::size_t top_level_ = 0;
  HnswParams params_;
  std::size_t deleted_ = 0;
  std::optional<std::mt19937_64> rng_;  // with a seed only
};

// The flat copy of the vectors. Every change marks it dirty; nothing fills or
// reads the lists.
class FlatVectorCache {
 public:
  FlatVectorCache() = default;
  FlatVectorCache(FlatVectorCache&& other) noexcept;
  FlatVectorCache& operator=(FlatVectorCache&& other) noexcept;

  void mark_dirty();
  bool dirty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<float> values_;
  std::vector<std::uint64_t> ids_;
  bool dirty_ = false;
};

class VectorIndex {
 public:
  // Vectors below this count are kept without a graph.
  static constexpr std::size_t kDefaultGraphThreshold = 1000;

  VectorIndex(std::string field, std::size_t dimension, VectorMetric metric,
              std::size_t graph_threshold = kDefaultGraphThreshold, HnswParams params = {});

  // Indexes the document's vector (replacing an earlier one); a document
  // without a vector changes nothing. Error: the dimension mismatch text.
  std::expected<void, std::string> insert(std::uint64_t id, const Json& doc);
  // Removes the document's vector and graph node, if any.
  void remove(std::uint64_t id);
  // Replaces the graph by one built from every stored vector.
  void rebuild_hnsw();

  const std::string& field() const noexcept { return field_; }
  std::size_t dimension() const noexcept { return dimension_; }
  VectorMetric metric() const noexcept { return metric_; }
  std::string_view metric_name() const noexcept { return vector::metric_name(metric_); }
  std::size_t graph_threshold() const noexcept { return graph_threshold_; }
  const VectorMap& vectors() const noexcept { return vectors_; }
  const HnswGraph* graph() const noexcept { return graph_ ? &*graph_ : nullptr; }
  const FlatVectorCache& flat_cache() const noexcept { return flat_cache_; }

 private:
  std::optional<HnswGraph> graph_;
  std::string field_;
  VectorMap vectors_;
  std::size_t dimension_;
  std::size_t graph_threshold_;
  HnswParams params_;
  FlatVectorCache flat_cache_;
  VectorMetric metric_;
};

}  // namespace halden
