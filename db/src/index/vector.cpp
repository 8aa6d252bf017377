// The vector index and its HNSW graph (see vector.h).
#include "index/vector.h"

#include <algorithm>
#include <limits>
#include <queue>

#include "index/index.h"

namespace halden {
namespace {

// Used as the distance of a node without a vector, and as the order key of NaN.
constexpr float kInf = std::numeric_limits<float>::infinity();
// A level never exceeds this, whatever the multiplier.
constexpr std::size_t kMaxLevel = 64;

// The distance as the graph orders it: NaN counts as +infinity.
float order_key(float d) noexcept {
  // NaN compares false with everything, which would break the ordering the heaps and sorts rely
  // on; mapping it to infinity puts such nodes last.
  return std::isnan(d) ? kInf : d;
}

bool closer(const HnswGraph::Scored& a, const HnswGraph::Scored& b) noexcept {
  const float ka = order_key(a.first), kb = order_key(b.first);
  // Equal distances are ordered by node index, so the order is total and a search gives the same
  // result each time.
  if (ka != kb) return ka < kb;
  return a.second < b.second;
}

// Per-thread visited marks for `search_layer`: a generation number per node,
// so that a search need not clear the marks of the last one.
struct VisitedMarks {
  std::vector<std::uint32_t> marks;
  std::uint32_t generation = 0;

  void start(std::size_t n) {
    // Marks only grow, and new slots start at 0, which no generation ever uses.
    if (marks.size() < n) marks.resize(n, 0);
    // After 2^32 starts the counter returns to 0; stale marks could then equal a new generation,
    // so all marks are cleared and counting restarts at 1.
    if (++generation == 0) {  // wrapped: old marks could collide
      std::fill(marks.begin(), marks.end(), 0);
      generation = 1;
    }
  }
  // True when the node was not yet visited (and marks it).
  bool visit(std::uint32_t node) {
    if (marks[node] == generation) return false;
    marks[node] = generation;
    return true;
  }
};

std::mt19937_64& process_rng() {
  // Seeded once per thread, from two random_device draws combined into 64 bits.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }()};
  return rng;
}

// The array of numbers at a dotted path (objects only), as floats; nothing
// when the path or the value does not fit.
std::optional<std::vector<float>> read_vector(const Json& doc, std::string_view path) {
  const Json* cur = index::resolve_value_field(doc, path);
  if (cur == nullptr || !cur->is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(cur->size());
  for (const Json& e : cur->as_array()) {
    // One element that is not a number rejects the whole vector; each number is narrowed from f64
    // to float.
    if (!e.is_number()) return std::nullopt;
    out.push_back(static_cast<float>(e.as_f64()));
  }
  return out;
}

}  // namespace

// ---- distances ---------------------------------------------------------------

std::string_view vector::metric_name(VectorMetric metric) noexcept {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine";
    case VectorMetric::Euclidean:
      return "euclidean";
    case VectorMetric::DotProduct:
      return "dotproduct";
  }
  // Reached only for a value outside the three enumerators.
  return "cosine";
}

float vector::compute_distance(std::span<const float> a, std::span<const float> b,
                               VectorMetric metric) noexcept {
  // The length of a sets the loop bound, so b must be at least as long.
  const std::size_t n = a.size();
  switch (metric) {
    case VectorMetric::Cosine: {
      float dot = 0, na = 0, nb = 0;
      for (std::size_t i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
      }
      const float denom = std::sqrt(nb) * std::sqrt(na);
      // A zero vector gives distance 1 instead of a division by zero. For example, (1,0) against
      // (0,1) gives 1 - 0/1 = 1, and equal vectors give 0.
      if (denom == 0.0f) return 1.0f;
      return 1.0f - dot / denom;
    }
    case VectorMetric::Euclidean: {
      float sum = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
      }
      return std::sqrt(sum);
    }
    case VectorMetric::DotProduct: {
      float dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
      // Negated so that a larger dot product means a smaller distance, keeping "smaller is closer"
      // for every metric; the result can be negative.
      return -dot;
    }
  }
  return kInf;
}

// ---- graph -------------------------------------------------------------------

HnswGraph::HnswGraph(const HnswParams& params) : params_(params) {
  // With a seed, the levels this graph draws repeat from run to run; without one, draw_level uses
  // the thread's generator.
  if (params_.seed) rng_.emplace(*params_.seed);
}

std::optional<HnswGraph::NodeIndex> HnswGraph::node_of(std::uint64_t id) const {
  const auto it = node_of_doc_.find(id);
  if (it == node_of_doc_.end()) return std::nullopt;
  return it->second;
}

std::size_t HnswGraph::draw_level() {
  const std::uint64_t r = rng_ ? (*rng_)() : process_rng()();
  // The top 53 bits give a uniform double in [0,1) in steps of 2^-53. The level is
  // floor(-ln(u)*ml); with ml 0.36, u=0.5 gives floor(0.25)=0 and u=0.01 gives floor(1.66)=1.
  double u = static_cast<double>(r >> 11) * 0x1p-53;
  if (u == 0.0) u = 0x1p-53;  // -ln(0) is infinite; take the smallest draw instead
  const double level = std::floor(-(std::log(u) * params_.ml));
  if (!(level >= 0.0)) return 0;  // NaN or negative (a negative multiplier)
  // Any draw is capped at kMaxLevel.
  return level >= static_cast<double>(kMaxLevel) ? kMaxLevel : static_cast<std::size_t>(level);
}

float HnswGraph::distance(std::span<const float> query, NodeIndex node, const VectorMap& vectors,
                          VectorMetric metric) const {
  const auto it = vectors.find(nodes_[node].doc_id);
  if (it == vectors.end()) return kInf;
  return vector::compute_distance(query, it->second, metric);
}

void HnswGraph::insert(std::uint64_t id, const VectorMap& vectors, VectorMetric metric) {
  // A node's index is its position in nodes_. remove never erases a slot, so these indices stay
  // valid.
  const auto q = static_cast<NodeIndex>(nodes_.size());
  const std::size_t level = draw_level();
  nodes_.push_back(HnswNode{std::vector<std::vector<NodeIndex>>(level + 1), id});
  node_of_doc_[id] = q;

  // The first node becomes the entry point at its own level, with no links.
  if (nodes_.size() == 1) {
    entry_point_ = q;
    top_level_ = level;
    return;
  }
  if (!entry_point_) return;  // every earlier node was removed: stays unlinked
  const auto own = vectors.find(id);
  // A node whose vector is absent stays registered but unlinked.
  if (own == vectors.end()) return;
  const std::vector<float> query = own->second;

  NodeIndex cur = *entry_point_;
  // A greedy descent through the layers above the new node's top level finds a close starting
  // point; its own layers are then searched with ef_construction.
  if (level < top_level_) cur = search_layer_greedy(query, cur, level + 1, vectors, metric);

  std::vector<NodeIndex> entries{cur};
  // Counts down from min(top_level_, level) to 0 inclusive. For example, top_level_ 3 and level 1
  // give a greedy descent over layers 3 and 2, then i = 1 and 0.
  for (std::size_t i = std::min(top_level_, level) + 1; i-- > 0;) {
    const std::size_t limit = i == 0 ? params_.m0 : params_.m;
    const std::vector<Scored> w =
        search_layer(query, entries, params_.ef_construction, i, vectors, metric);

    std::vector<NodeIndex> chosen;
    for (const auto& [d, n] : w) {
      if (n == q) continue;
      // The new node takes at most m of the closest results, even on layer 0, where neighbours may
      // keep up to m0.
      if (chosen.size() >= params_.m) break;
      chosen.push_back(n);
    }
    nodes_[q].levels[i] = chosen;

    for (NodeIndex n : chosen) {
      auto& node = nodes_[n];
      if (node.levels.size() <= i) continue;
      auto& list = node.levels[i];
      list.push_back(q);
      // An overfull neighbour list is re-sorted by distance from that neighbour and cut to limit.
      // The stable sort keeps the earlier order among ties, and the new node may be cut, which
      // leaves a one-way link.
      if (list.size() <= limit) continue;
      const auto nv = vectors.find(node.doc_id);
      if (nv == vectors.end()) continue;  // no vector to sort by: left longer
      std::vector<Scored> scored;
      scored.reserve(list.size());
      for (NodeIndex m : list) scored.emplace_back(distance(nv->second, m, vectors, metric), m);
      std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return order_key(a.first) < order_key(b.first);
      });
      scored.resize(limit);
      list.clear();
      for (const auto& s : scored) list.push_back(s.second);
    }

    // The next lower layer is searched from everything found on this one; cur is the fallback when
    // only the new node was found.
    entries.clear();
    for (const auto& [d, n] : w) {
      if (n != q) entries.push_back(n);
    }
    if (entries.empty()) entries.push_back(cur);
  }

  // Only a strictly higher node takes over as entry point.
  if (level > top_level_) {
    top_level_ = level;
    entry_point_ = q;
  }
}

bool HnswGraph::remove(std::uint64_t id) {
  const auto it = node_of_doc_.find(id);
  if (it == node_of_doc_.end()) return false;
  const NodeIndex n = it->second;

  std::vector<NodeIndex> neighbours;
  // The node's own lists name the nodes it is unlinked from; its slot stays in nodes_ with no
  // levels, and deleted_ counts it.
  for (const auto& level : nodes_[n].levels) {
    neighbours.insert(neighbours.end(), level.begin(), level.end());
  }
  for (NodeIndex m : neighbours) {
    for (auto& level : nodes_[m].levels) std::erase(level, n);
  }
  nodes_[n].levels.clear();
  nodes_[n].levels.shrink_to_fit();
  node_of_doc_.erase(it);
  ++deleted_;

  if (entry_point_ == n) {
    if (node_of_doc_.empty()) {
      entry_point_.reset();
      top_level_ = 0;
    } else {
      // The live node with the most levels keeps searches starting high.
      NodeIndex best = node_of_doc_.begin()->second;
      for (const auto& [doc, node] : node_of_doc_) {
        if (nodes_[node].levels.size() > nodes_[best].levels.size()) best = node;
      }
      entry_point_ = best;
      top_level_ = nodes_[best].levels.empty() ? 0 : nodes_[best].levels.size() - 1;
    }
  }
  return true;
}

HnswGraph::NodeIndex HnswGraph::search_layer_greedy(std::span<const float> query, NodeIndex entry,
                                                    std::size_t lowest_level,
                                                    const VectorMap& vectors,
                                                    VectorMetric metric) const {
  NodeIndex cur = entry;
  float d = order_key(distance(query, cur, vectors, metric));
  // When no layer lies at or above lowest_level, the entry is returned as is.
  if (top_level_ < lowest_level) return cur;
  // The descent starts at top_level_, whatever the entry's own height; a layer the current node
  // lacks ends the walk on that layer.
  for (std::size_t level = top_level_ + 1; level-- > lowest_level;) {
    while (true) {
      const auto& levels = nodes_[cur].levels;
      if (level >= levels.size()) break;
      std::optional<NodeIndex> best;
      float best_d = d;
      for (NodeIndex e : levels[level]) {
        const float de = order_key(distance(query, e, vectors, metric));
        // Only a strictly closer neighbour moves the walk, so it ends on any plateau.
        if (de < best_d) {
          best_d = de;
          best = e;
        }
      }
      if (!best) break;
      cur = *best;
      d = best_d;
    }
  }
  return cur;
}

std::vector<HnswGraph::Scored> HnswGraph::search_layer(std::span<const float> query,
                                                       const std::vector<NodeIndex>& entries,
                                                       std::size_t ef, std::size_t level,
                                                       const VectorMap& vectors,
                                                       VectorMetric metric) const {
  // One set of marks per thread, shared by every graph; start sizes it for this graph.
  thread_local VisitedMarks visited;
  visited.start(nodes_.size());

  const auto farther = [](const Scored& a, const Scored& b) { return closer(b, a); };
  // candidates: closest on top; results: farthest on top.
  std::priority_queue<Scored, std::vector<Scored>, decltype(farther)> candidates(farther);
  std::priority_queue<Scored, std::vector<Scored>, decltype(&closer)> results(&closer);

  for (NodeIndex e : entries) {
    visited.visit(e);
    const Scored s{distance(query, e, vectors, metric), e};
    candidates.push(s);
    results.push(s);
  }

  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    // The search stops once the nearest unexplored candidate is farther than the farthest kept
    // result.
    const float w = results.empty() ? kInf : order_key(results.top().first);
    if (order_key(c.first) > w) break;
    const auto& levels = nodes_[c.second].levels;
    if (level >= levels.size()) continue;
    for (NodeIndex e : levels[level]) {
      if (!visited.visit(e)) continue;
      const float d = distance(query, e, vectors, metric);
      const float kd = order_key(d);
      // A node qualifies when it is closer than the farthest kept result or when fewer than ef
      // results are kept.
      const bool qualifies = !results.empty()
                                 ? (kd < order_key(results.top().first) || results.size() < ef)
                                 : (ef > 0 || kd < kInf);
      if (!qualifies) continue;
      candidates.emplace(d, e);
      results.emplace(d, e);
      // The farthest result is popped to keep at most ef.
      if (results.size() > ef) results.pop();
    }
  }

  std::vector<Scored> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.push_back(results.top());
    results.pop();
  }
  // The heap yields the farthest first; reversing it returns the closest first, which is the order
  // insert relies on when it takes the m nearest.
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- flat cache ----------------------------------------------------------------

FlatVectorCache::FlatVectorCache(FlatVectorCache&& other) noexcept {
  // Only the source needs locking, because the object being built is not yet visible; the mutex
  // itself is not moved.
  std::lock_guard lock(other.mutex_);
  values_ = std::move(other.values_);
  ids_ = std::move(other.ids_);
  dirty_ = other.dirty_;
}

FlatVectorCache& FlatVectorCache::operator=(FlatVectorCache&& other) noexcept {
  if (this != &other) {
    // scoped_lock takes both mutexes without deadlock, whatever order two threads name them in.
    std::scoped_lock lock(mutex_, other.mutex_);
    values_ = std::move(other.values_);
    ids_ = std::move(other.ids_);
    dirty_ = other.dirty_;
  }
  return *this;
}

void FlatVectorCache::mark_dirty() {
  std::lock_guard lock(mutex_);
  dirty_ = true;
}

bool FlatVectorCache::dirty() const {
  std::lock_guard lock(mutex_);
  return dirty_;
}

// ---- index ---------------------------------------------------------------------

VectorIndex::VectorIndex(std::string field, std::size_t dimension, VectorMetric metric,
                         std::size_t graph_threshold, HnswParams params)
    : field_(std::move(field)),
      dimension_(dimension),
      graph_threshold_(graph_threshold),
      params_(params),
      metric_(metric) {}

std::expected<void, std::string> VectorIndex::insert(std::uint64_t id, const Json& doc) {
  auto v = read_vector(doc, field_);
  // A document without a numeric array at the field is not indexed, and the call still succeeds. A
  // wrong dimension fails before vectors_ changes.
  if (!v) return {};
  if (v->size() != dimension_) {
    return std::unexpected("vector dimension mismatch: expected " + std::to_string(dimension_) +
                           ", got " + std::to_string(v->size()));
  }
  vectors_[id] = std::move(*v);
  flat_cache_.mark_dirty();
  // On reaching the threshold (for example, the 1000th vector when it is 1000), the graph is built
  // from all vectors; later inserts are added one by one.
  if (vectors_.size() >= graph_threshold_) {
    if (!graph_) {
      rebuild_hnsw();
    } else {
      graph_->insert(id, vectors_, metric_);
    }
  }
  return {};
}

void VectorIndex::remove(std::uint64_t id) {
  vectors_.erase(id);
  flat_cache_.mark_dirty();
  if (graph_) {
    graph_->remove(id);
    const std::size_t nodes = graph_->nodes().size();
    // The graph is rebuilt when deleted slots exceed a fifth of all nodes. For example, 21 deleted
    // out of 100 gives 105 > 100. The fresh graph holds only live vectors.
    if (nodes != 0 && 5 * graph_->deleted() > nodes) rebuild_hnsw();
  }
  // The graph is dropped below half the threshold, not at it, so inserts and removals near the
  // threshold do not rebuild it again and again. With a threshold of 1000, it is built at 1000 and
  // dropped below 500.
  if (vectors_.size() < graph_threshold_ / 2) graph_.reset();
}

void VectorIndex::rebuild_hnsw() {
  HnswGraph fresh(params_);
  // The fresh graph uses the same params_, so a set seed repeats its level draws, and it inserts
  // the vectors in map iteration order.
  for (const auto& [id, v] : vectors_) fresh.insert(id, vectors_, metric_);
  graph_ = std::move(fresh);
}

}  // namespace halden
