// CollectionReader: find, find one, count, and the document walk (see
// btree_collection_reader.h for the ways a find takes).
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "collection/btree_collection_reader.h"
#include "collection/btree_collection_query.h"
#include "base/scan_pool.h"
#include "storage/codec.h"

namespace halden {
namespace {

std::vector<Json> to_owned(SharedDocs docs) {
  std::vector<Json> out;
  out.reserve(docs.size());
  for (SharedDoc& d : docs) out.push_back(owned_doc(std::move(d)));
  return out;
}

// The first failure among the parts of a parallel walk, in part order.
Status first_failure(std::span<std::optional<Error>> failures) {
  for (std::optional<Error>& failed : failures) {
    if (failed) return fail(std::move(*failed));
  }
  return {};
}

}  // namespace

// The matches of a read as the plan's walk gives them: kept for a find, only
// counted for a count. The walk stops once `stop_after` were taken.
struct CollectionReader::Matches {
  bool keep = true;
  std::uint64_t stop_after = query::kNoLimit;
  SharedDocs docs;
  std::uint64_t n = 0;

  bool full() const noexcept { return n >= stop_after; }
  // Takes one match; false once the walk is to stop.
  bool take(SharedDoc doc) {
    ++n;
    if (keep) docs.push_back(std::move(doc));
    return n < stop_after;
  }
};

// ---------------------------------------------------------------- document walk

Status CollectionReader::for_each_doc_arc_while(DocVisitor visit) const {
  return storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (SharedDoc hit = doc_cache_.peek(id)) return visit(id, hit);
    // Decoded here, not cached: a walk must not flood the cache.
    SharedDoc doc = make_shared_doc(HALDEN_TRY(codec::decode_doc(bytes)));
    return visit(id, doc);
  });
}

Result<SharedDocs> CollectionReader::all_documents() const {
  const BTreeStorage::RecordSnapshot records = storage_->ordered_records();
  const std::size_t n = records.size();
  SharedDocs out(n);
  // Ranges of a few thousand records, each filling its own slots; the first
  // failing range (in id order) gives the error.
  constexpr std::size_t kRange = 4096;
  const std::size_t ranges = (n + kRange - 1) / kRange;
  std::vector<std::optional<Error>> errors(ranges);
  scan_pool::run(ranges, [&](std::size_t r) {
    std::size_t at = r * kRange;
    Status walked = records.visit(at, at + kRange, [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
      // A record passed over (disk-first, unreadable) leaves its slot empty.
      while (records.id(at) != id) ++at;
      SharedDoc doc = doc_cache_.peek(id);
      if (!doc) doc = make_shared_doc(HALDEN_TRY(codec::decode_doc(bytes)));
      out[at++] = std::move(doc);
      return true;
    });
    if (!walked) errors[r] = std::move(walked).error();
  });
  HALDEN_CHECK(first_failure(errors));
  std::erase(out, nullptr);
  return out;
}

// ---------------------------------------------------------------- the plan's walks

Status CollectionReader::walk_match_all(const query::ReadPlan& plan, Matches& m) const {
  const BTreeStorage::RecordSnapshot records = storage_->ordered_records();
  // The skipped records are passed over without decoding them into documents.
  const std::size_t from = HALDEN_TRY(records.skip(plan.walk_skip));
  return records.visit(from, records.size(), [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (m.full()) return false;
    SharedDoc doc = doc_cache_.peek(id);
    if (!doc) doc = make_shared_doc(HALDEN_TRY(codec::decode_doc(bytes)));
    return m.take(std::move(doc));
  });
}

Status CollectionReader::walk_ids(const query::ReadPlan& plan, Matches& m) const {
  // Ascending id order is the order of the match-all walk.
  if (!plan.descending) return walk_match_all(plan, m);
  // Descending: the ordered records from the end, the skipped ones passed
  // over without decoding them into documents.
  const BTreeStorage::RecordSnapshot records = storage_->ordered_records();
  return records.visit_back(0, HALDEN_TRY(records.skip_back(plan.walk_skip)),
                            [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
                              if (m.full()) return false;
                              SharedDoc doc = doc_cache_.peek(id);
                              if (!doc) doc = make_shared_doc(HALDEN_TRY(codec::decode_doc(bytes)));
                              return m.take(std::move(doc));
                            });
}

SharedDoc CollectionReader::match_stored(const Query& q, std::uint64_t id, ByteView bytes) const {
  const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(q, bytes);
  if (raw == btree_collection::kNoMatch) return nullptr;
  // A cached document may be newer than the bytes (a write since the walk
  // began): it is matched itself, so that the page holds only matches.
  if (SharedDoc cached = doc_cache_.peek(id)) {
    return query::matches_value(q, *cached) ? cached : nullptr;
  }
  auto decoded = codec::decode_doc(bytes);
  if (!decoded) return nullptr;
  if (raw == btree_collection::kUndecided && !query::matches_value(q, *decoded)) return nullptr;
  return make_shared_doc(std::move(*decoded));
}

Status CollectionReader::walk_ids_matching(const Query& q, const query::ReadPlan& plan,
                                           Matches& m) const {
  if (m.full()) return {};
  const BTreeStorage::RecordSnapshot records = storage_->ordered_records();
  const std::size_t n = records.size();
  // The walk runs in stretches of the ordering. The first is short and
  // walked here in the walk's direction, ending at the match that fills the
  // page: a filter most documents pass stops after a few records. Each later
  // stretch is sized from the share of matches seen so far, to hold about
  // what is still wanted, and read on the scan pool as the store reads its
  // records fastest (`scan_parallel_between` over the stretch's ids); its
  // matches are then put in the walk's order and taken. A selective filter
  // thus reads nearly the whole collection in parallel, as a full pass does.
  constexpr std::size_t kFirst = 512;
  std::size_t done = std::min(n, kFirst);
  auto take = [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (SharedDoc doc = match_stored(q, id, bytes)) return m.take(std::move(doc));
    return true;
  };
  HALDEN_CHECK(plan.descending ? records.visit_back(n - done, n, take) : records.visit(0, done, take));
  auto pool = [](std::size_t parts, FunctionRef<void(std::size_t)> part) { scan_pool::run(parts, part); };
  using Found = std::vector<std::pair<std::uint64_t, SharedDoc>>;
  while (done < n && !m.full()) {
    const std::uint64_t wanted = m.stop_after - m.n;
    // Without a bound the rest is read at once. Otherwise: the records per
    // match so far (one more match assumed, so that a stretch without any
    // still grows) times what is still wanted, with room for an uneven
    // spread that shrinks as more matches were seen, and at most 64 times
    // what was read so far, so that a filter whose matches lie thicker
    // further on decodes few documents the page does not need.
    const double seen = static_cast<double>(m.n + 1);
    const double room = 1.1 + 1 / std::sqrt(seen);
    const double guess = std::min(room * static_cast<double>(done) / seen * static_cast<double>(wanted), 1e15);
    const std::size_t len =
        m.stop_after == query::kNoLimit
            ? n - done
            : std::min(n - done, std::clamp<std::size_t>(static_cast<std::size_t>(guess), kFirst, 64 * done));
    const std::size_t first = plan.descending ? n - done - len : done;
    std::vector<Found> found(BTreeStorage::kScanParts);
    HALDEN_CHECK(storage_->scan_parallel_between(
        records.id(first), records.id(first + len - 1), pool,
        [&](std::size_t part, std::uint64_t id, ByteView bytes) {
          if (SharedDoc doc = match_stored(q, id, bytes)) {
            found[part].emplace_back(id, std::move(doc));
          }
        }));
    Found stretch;
    for (Found& part : found) {
      for (auto& match : part) stretch.push_back(std::move(match));
    }
    std::sort(stretch.begin(), stretch.end(), [&](const auto& a, const auto& b) {
      return plan.descending ? a.first > b.first : a.first < b.first;
    });
    for (auto& [id, doc] : stretch) {
      if (!m.take(std::move(doc))) break;
    }
    done += len;
  }
  return {};
}

void CollectionReader::walk_field_index(const query::ReadPlan& plan, const Matches& m,
                                       query::IdVisitor take) const {
  const PagedFieldIndex& index = *plan.index;
  std::vector<std::uint64_t> unindexed;
  if (plan.unindexed && index.count_all() < storage_->count()) {
    std::unordered_set<std::uint64_t> indexed;
    index.for_each_entry_asc([&](const IndexValue&, const DocIdSet& ids) {
      ids.for_each([&](std::uint64_t id) {
        indexed.insert(id);
        return true;
      });
      return true;
    });
    storage_->scan_keys([&](std::uint64_t id) {
      if (!indexed.contains(id)) unindexed.push_back(id);
    });
  }
  auto walk_unindexed = [&] {
    for (std::uint64_t id : unindexed) {
      if (!take(id)) break;
    }
  };
  auto walk_entries = [&] {
    if (m.full()) return;
    index.for_each_entry_in(plan.lower, plan.upper, plan.descending,
                            [&](const IndexValue&, const DocIdSet& ids) {
                              return plan.descending ? ids.for_each_desc(take) : ids.for_each(take);
                            });
  };
  if (plan.descending) {
    walk_entries();
    walk_unindexed();
  } else {
    walk_unindexed();
    walk_entries();
  }
}

// ---------------------------------------------------------------- the executor

Status CollectionReader::read(const Query& q, const FindOptions& options, query::ReadGoal goal,
                              FindWay* way, Matches& m) const {
  std::shared_lock field_lock(field_mu_);
  // Only a find sorted on one key can take a composite walk: the other reads
  // neither plan nor run over the composite indexes, nor take their lock.
  std::shared_lock composite_lock(composite_mu_, std::defer_lock);
  std::span<const CompositeIndex> composites;
  if (goal == query::ReadGoal::Documents && options.sort && options.sort->size() == 1) {
    composite_lock.lock();
    composites = composite_indexes_;
  }
  const query::ReadPlan plan =
      query::plan_read(q, options, goal, field_indexes_, composites, storage_->count());
  if (way != nullptr) *way = plan.way;
  // The ways that use no index run without the index locks: a walk over the
  // whole store must not hold writers back.
  auto unlock = [&] {
    if (composite_lock.owns_lock()) composite_lock.unlock();
    field_lock.unlock();
  };
  m.keep = goal == query::ReadGoal::Documents;
  m.stop_after = plan.stop_after;
  // One candidate id: passed over when an equality's index does not hold it,
  // loaded, and matched unless the plan says its source decides. A record
  // file that cannot be read stops the walk and fails the read.
  std::optional<Error> unread;
  auto take_id = [&](std::uint64_t id) {
    if (m.full() || unread) return false;
    for (const auto& [idx, value] : plan.memberships) {
      if (!idx->contains_doc_id(value, id)) return true;
    }
    Result<SharedDoc> doc = load_doc_arc(id);
    if (!doc) {
      unread = std::move(doc).error();
      return false;
    }
    if (!*doc || (plan.match && !query::matches_value(q, **doc))) return true;
    return m.take(std::move(*doc));
  };

  switch (plan.way) {
    case FindWay::MatchAllWalk:
      unlock();
      HALDEN_CHECK(walk_match_all(plan, m));
      break;
    case FindWay::IdWalkAsc:
    case FindWay::IdWalkDesc:
      unlock();
      HALDEN_CHECK(plan.match ? walk_ids_matching(q, plan, m) : walk_ids(plan, m));
      break;
    case FindWay::CandidateIdWalkAsc:
    case FindWay::CandidateIdWalkDesc: {
      const OrderedIds ids = query::execute_indexed(q, field_indexes_).value_or(OrderedIds{});
      if (plan.descending) {
        for (auto it = ids.rbegin(); it != ids.rend() && take_id(*it); ++it) {
        }
      } else {
        for (auto it = ids.begin(); it != ids.end() && take_id(*it); ++it) {
        }
      }
      break;
    }
    case FindWay::IndexWalkAsc:
    case FindWay::IndexWalkDesc:
      walk_field_index(plan, m, take_id);
      break;
    case FindWay::CompositeWalkAsc:
    case FindWay::CompositeWalkDesc:
      if (m.full()) break;
      if (plan.descending) {
        plan.composite->for_each_prefix_desc(plan.prefix, take_id);
      } else {
        plan.composite->for_each_prefix_asc(plan.prefix, take_id);
      }
      break;
    case FindWay::LazyCandidates:
      query::execute_indexed_lazy(q, field_indexes_, take_id);
      break;
    case FindWay::LimitedCandidateSet:
    case FindWay::CandidateSet: {
      // The plan chose this way because the indexes give a set.
      const OrderedIds ids = query::execute_indexed(q, field_indexes_).value_or(OrderedIds{});
      if (!m.keep) {
        // Fully indexed: the set is the matches. Otherwise each candidate is
        // decided as the parallel count decides, without filling the cache.
        if (!plan.match) {
          m.n = ids.size();
          break;
        }
        for (std::uint64_t id : ids) {
          if (SharedDoc doc = doc_cache_.peek(id)) {
            m.n += query::matches_value(q, *doc);
          } else if (const std::optional<Bytes> bytes = HALDEN_TRY(storage_->get(id))) {
            m.n += counts_as_match(q, id, *bytes);
          }
        }
        break;
      }
      prefetch_docs(ids, plan.stop_after);
      for (std::uint64_t id : ids) {
        if (!take_id(id)) break;
      }
      break;
    }
    case FindWay::LimitedScan:
      unlock();
      HALDEN_CHECK(for_each_doc_arc_while([&](std::uint64_t, const SharedDoc& doc) -> Result<bool> {
        if (m.full()) return false;
        if (!query::matches_value(q, *doc)) return true;
        return m.take(doc);
      }));
      break;
    case FindWay::ParallelFilter:
      unlock();
      if (m.keep) {
        m.docs = HALDEN_TRY(parallel_filter(q));
      } else {
        m.n = HALDEN_TRY(parallel_count(q));
      }
      break;
    case FindWay::IndexCount:
      m.n = query::run_index_count(plan.count);
      break;
    case FindWay::IdLookup:
      unlock();
      if (SharedDoc doc = HALDEN_TRY(load_doc_arc(plan.id)); doc && query::matches_value(q, *doc)) {
        (void)m.take(std::move(doc));
      }
      break;
  }
  if (unread) return fail(std::move(*unread));
  if (!m.keep) return {};

  SharedDocs& docs = m.docs;
  if (plan.sort != nullptr) {
    std::stable_sort(docs.begin(), docs.end(), [&](const SharedDoc& a, const SharedDoc& b) {
      return btree_collection::compare_by_sort_spec(*plan.sort, *a, *b) < 0;
    });
  }
  if (docs.size() > plan.skip) {
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(plan.skip));
  } else {
    docs.clear();
  }
  if (docs.size() > plan.limit) docs.resize(static_cast<std::size_t>(plan.limit));
  return {};
}

// ---------------------------------------------------------------- find, find one, count

Result<SharedDocs> CollectionReader::find_with_options_arcs(const Json& query,
                                                           const FindOptions& options,
                                                           FindWay* way) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  Matches m;
  HALDEN_CHECK(read(q, options, query::ReadGoal::Documents, way, m));
  return std::move(m.docs);
}

Result<std::vector<Json>> CollectionReader::find(const Json& query) const {
  return to_owned(HALDEN_TRY(find_with_options_arcs(query, FindOptions{})));
}

// ---------------------------------------------------------------- parallel scans

Result<SharedDocs> CollectionReader::parallel_filter(const Query& q) const {
  // One part per store shard, visited in shard order when concatenated: the
  // order of `scan_keys`, whatever the pool's scheduling.
  std::array<SharedDocs, BTreeStorage::kScanParts> parts;
  std::array<std::optional<Error>, BTreeStorage::kScanParts> failures;
  scan_pool::run(BTreeStorage::kScanParts, [&](std::size_t p) {
    // Cache write stamps taken before the part's records are read.
    std::array<std::uint64_t, DocCache::kShards> stamps;
    for (std::size_t s = 0; s < stamps.size(); ++s) stamps[s] = doc_cache_.write_stamp(s);
    SharedDocs& found = parts[p];
    Status walked = storage_->scan_part(p, [&](std::uint64_t id, ByteView bytes) {
      const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(q, bytes);
      if (raw == btree_collection::kNoMatch) return;
      SharedDoc doc = doc_cache_.get(id);
      if (!doc) doc = decode_and_cache(id, bytes, stamps[id & (DocCache::kShards - 1)]);
      if (!doc) return;
      if (raw == btree_collection::kUndecided && !query::matches_value(q, *doc)) return;
      found.push_back(std::move(doc));
    });
    if (!walked) failures[p] = std::move(walked).error();
  });
  HALDEN_CHECK(first_failure(failures));
  std::size_t total = 0;
  for (const SharedDocs& p : parts) total += p.size();
  SharedDocs out;
  out.reserve(total);
  for (SharedDocs& p : parts) {
    for (SharedDoc& d : p) out.push_back(std::move(d));
  }
  return out;
}

bool CollectionReader::counts_as_match(const Query& q, std::uint64_t id, ByteView bytes) const {
  const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(q, bytes);
  // Counted only when the document decodes, as a load would require.
  if (raw == btree_collection::kMatch) return doc_cache_.contains(id) || codec::decode_doc(bytes).has_value();
  if (raw == btree_collection::kNoMatch) return false;
  if (SharedDoc doc = doc_cache_.peek(id)) return query::matches_value(q, *doc);
  auto decoded = codec::decode_doc(bytes);
  return decoded && query::matches_value(q, *decoded);
}

Result<std::uint64_t> CollectionReader::parallel_count(const Query& q) const {
  std::array<std::uint64_t, BTreeStorage::kScanParts> counts{};
  std::array<std::optional<Error>, BTreeStorage::kScanParts> failures;
  scan_pool::run(BTreeStorage::kScanParts, [&](std::size_t p) {
    std::uint64_t n = 0;
    Status walked = storage_->scan_part(
        p, [&](std::uint64_t id, ByteView bytes) { n += counts_as_match(q, id, bytes); });
    if (!walked) failures[p] = std::move(walked).error();
    counts[p] = n;
  });
  HALDEN_CHECK(first_failure(failures));
  std::uint64_t total = 0;
  for (std::uint64_t n : counts) total += n;
  return total;
}

Result<std::optional<Json>> CollectionReader::find_one(const Json& query) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  Matches m;
  HALDEN_CHECK(read(q, FindOptions{std::nullopt, std::nullopt, 1}, query::ReadGoal::Documents,
                    nullptr, m));
  if (m.docs.empty()) return std::optional<Json>();
  return std::optional<Json>(owned_doc(std::move(m.docs.front())));
}

Result<std::uint64_t> CollectionReader::count_matching(const Json& query) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  Matches m;
  HALDEN_CHECK(read(q, FindOptions{}, query::ReadGoal::Count, nullptr, m));
  return m.n;
}

}  // namespace halden
