// BTreeCollection: find, find one, count, and the document walk (see
// btree_collection.h for the ways a find takes).
#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>

#include "collection/btree_collection.h"
#include "collection/btree_collection_query.h"
#include "collection/scan_pool.h"
#include "storage/codec.h"

namespace halden {
namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// skip + limit, saturating; an absent skip counts 0, an absent limit no bound.
std::uint64_t walk_bound(const FindOptions& o) {
  const std::uint64_t skip = o.skip.value_or(0);
  const std::uint64_t limit = o.limit.value_or(kNoLimit);
  return skip > kNoLimit - limit ? kNoLimit : skip + limit;
}

void apply_skip_limit(SharedDocs& docs, const FindOptions& o) {
  if (o.skip) {
    if (docs.size() > *o.skip) {
      docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(*o.skip));
    } else {
      docs.clear();
    }
  }
  if (o.limit && docs.size() > *o.limit) docs.resize(static_cast<std::size_t>(*o.limit));
}

std::vector<Json> to_owned(SharedDocs docs) {
  std::vector<Json> out;
  out.reserve(docs.size());
  for (SharedDoc& d : docs) {
    // Moved out when this list holds the only reference, copied otherwise.
    if (d.use_count() == 1) {
      out.push_back(std::move(const_cast<Json&>(*d)));
    } else {
      out.push_back(*d);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- document walk

Status BTreeCollection::for_each_doc_arc_while(DocVisitor visit) const {
  return storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (SharedDoc hit = doc_cache_.get(id)) return visit(id, hit);
    // Decoded here, not cached: a walk must not flood the cache.
    SharedDoc doc = std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(bytes)));
    return visit(id, doc);
  });
}

Result<SharedDocs> BTreeCollection::all_documents() const {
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
      SharedDoc doc = doc_cache_.get(id);
      if (!doc) doc = std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(bytes)));
      out[at++] = std::move(doc);
      return true;
    });
    if (!walked) errors[r] = std::move(walked).error();
  });
  for (std::optional<Error>& e : errors) {
    if (e) return fail(std::move(*e));
  }
  std::erase(out, nullptr);
  return out;
}

// ---------------------------------------------------------------- find

Result<SharedDocs> BTreeCollection::find_match_all_walk(const FindOptions& options) const {
  SharedDocs out;
  std::uint64_t to_skip = options.skip.value_or(0);
  const std::uint64_t limit = options.limit.value_or(kNoLimit);
  HALDEN_CHECK(storage_->scan_all_while([&](std::uint64_t id, ByteView bytes) -> Result<bool> {
    if (to_skip > 0) {
      --to_skip;  // passed over without decoding
      return true;
    }
    if (out.size() >= limit) return false;
    SharedDoc doc = doc_cache_.get(id);
    if (!doc) doc = std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(bytes)));
    out.push_back(std::move(doc));
    return true;
  }));
  return out;
}

Result<SharedDocs> BTreeCollection::find_id_walk(bool descending,
                                                  const FindOptions& options) const {
  SharedDocs out;
  std::uint64_t to_skip = options.skip.value_or(0);
  const std::uint64_t limit = options.limit.value_or(kNoLimit);
  // Every stored id lies below the counter; once as many records as the
  // store held at the start were seen, the rest of the range holds none.
  const std::uint64_t end = peek_next_id();
  const std::uint64_t stored = storage_->count();
  std::uint64_t seen = 0;
  for (std::uint64_t i = 1; i < end && seen < stored && out.size() < limit; ++i) {
    const std::uint64_t id = descending ? end - i : i;
    if (to_skip > 0) {
      if (storage_->contains_key(id)) {
        ++seen;
        --to_skip;  // passed over without decoding
      }
      continue;
    }
    SharedDoc doc = doc_cache_.get(id);
    if (!doc) {
      const std::optional<Bytes> bytes = storage_->get(id);
      if (!bytes) continue;
      // Decoded here, not cached: a walk must not flood the cache.
      doc = std::make_shared<const Json>(HALDEN_TRY(codec::decode_doc(*bytes)));
    }
    ++seen;
    out.push_back(std::move(doc));
  }
  return out;
}

Result<SharedDocs> BTreeCollection::find_with_options_arcs(const Json& query,
                                                           const FindOptions& options,
                                                           FindWay* way) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  auto took = [&](FindWay w) {
    if (way != nullptr) *way = w;
  };
  const bool match_all = q.is<Query::All>();
  if (match_all && !options.sort) {
    took(FindWay::MatchAllWalk);
    return find_match_all_walk(options);
  }
  if (match_all && options.sort && options.sort->size() == 1 &&
      options.sort->front().field == "_id") {
    const bool desc = options.sort->front().order == SortOrder::Desc;
    took(desc ? FindWay::IdWalkDesc : FindWay::IdWalkAsc);
    return find_id_walk(desc, options);
  }

  const std::uint64_t bound = walk_bound(options);
  std::shared_lock field_lock(field_mu_);
  SharedDocs out;

  if (options.sort && options.sort->size() == 1) {
    const SortKey& key = options.sort->front();
    const bool desc = key.order == SortOrder::Desc;
    if (auto it = field_indexes_.find(key.field); it != field_indexes_.end()) {
      took(desc ? FindWay::IndexWalkDesc : FindWay::IndexWalkAsc);
      const PagedFieldIndex& sort_index = it->second;
      // Equalities on other indexed fields, tested by index membership.
      std::vector<std::pair<const PagedFieldIndex*, IndexValue>> eqs;
      std::vector<std::string> eq_fields;
      if (auto conds = query::extract_eq_conditions(q)) {
        for (auto& [path, value] : *conds) {
          if (path == key.field) continue;
          auto e = field_indexes_.find(path);
          if (e == field_indexes_.end()) continue;
          eqs.emplace_back(&e->second, value);
          eq_fields.push_back(path);
        }
      }
      const bool eq_only = !eqs.empty() && query::is_exact_eq_only_on(q, eq_fields);
      // Conditions on the sort field itself bound the walk; documents without
      // a value there cannot match them, and when they are the whole query the
      // walk within them yields exactly the matches.
      const std::optional<query::PathBounds> bounds = query::top_level_bounds(q, key.field);
      const bool match_needed = !match_all && !eq_only && !(bounds && bounds->whole_query);

      std::vector<std::uint64_t> unindexed;
      if (!bounds && sort_index.count_all() < storage_->count()) {
        std::unordered_set<std::uint64_t> indexed;
        sort_index.for_each_entry_asc([&](const IndexValue&, const DocIdSet& ids) {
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

      auto visit = [&](std::uint64_t id) {
        if (out.size() >= bound) return false;
        for (const auto& [idx, value] : eqs) {
          if (!idx->contains_doc_id(value, id)) return true;
        }
        SharedDoc doc = load_doc_arc(id);
        if (!doc) return true;
        if (match_needed && !query::matches_value(q, *doc)) return true;
        out.push_back(std::move(doc));
        return out.size() < bound;
      };
      auto walk_unindexed = [&] {
        for (std::uint64_t id : unindexed) {
          if (out.size() >= bound) break;
          visit(id);
        }
      };
      auto walk_entries = [&] {
        if (out.size() >= bound) return;
        const IndexBound lower = bounds ? bounds->lower : IndexBound::unbounded();
        const IndexBound upper = bounds ? bounds->upper : IndexBound::unbounded();
        sort_index.for_each_entry_in(lower, upper, desc,
                                     [&](const IndexValue&, const DocIdSet& ids) {
                                       return desc ? ids.for_each_desc(visit) : ids.for_each(visit);
                                     });
      };
      if (desc) {
        walk_entries();
        walk_unindexed();
      } else {
        walk_unindexed();
        walk_entries();
      }
      apply_skip_limit(out, options);
      return out;
    }

    if (auto conds = query::extract_eq_conditions(q)) {
      std::shared_lock composite_lock(composite_mu_);
      for (const CompositeIndex& c : composite_indexes_) {
        const auto& fields = c.fields();
        if (fields.size() < 2 || fields.back() != key.field) continue;
        std::vector<IndexValue> prefix;
        for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
          auto v = conds->find(fields[i]);
          if (v == conds->end()) break;
          prefix.push_back(v->second);
        }
        if (prefix.size() + 1 != fields.size()) continue;
        took(desc ? FindWay::CompositeWalkDesc : FindWay::CompositeWalkAsc);
        auto visit = [&](std::uint64_t id) {
          SharedDoc doc = load_doc_arc(id);
          if (doc && query::matches_value(q, *doc)) out.push_back(std::move(doc));
          return out.size() < bound;
        };
        if (bound > 0) {
          if (desc) {
            c.for_each_prefix_desc(prefix, visit);
          } else {
            c.for_each_prefix_asc(prefix, visit);
          }
        }
        apply_skip_limit(out, options);
        return out;
      }
    }
  }

  const bool fully = query::is_fully_indexed(q, field_indexes_);
  const bool limited = !options.sort && !options.skip && options.limit.has_value();
  const std::uint64_t limit = options.limit.value_or(kNoLimit);

  if (limited) {
    const std::uint8_t r = query::execute_indexed_lazy(q, field_indexes_, [&](std::uint64_t id) {
      if (out.size() >= limit) return false;
      SharedDoc doc = load_doc_arc(id);
      if (doc && (fully || query::matches_value(q, *doc))) out.push_back(std::move(doc));
      return out.size() < limit;
    });
    if (r != query::kLazyNotApplicable) {
      took(FindWay::LazyCandidates);
      return out;
    }
  }

  std::optional<OrderedIds> candidates;
  {
    std::shared_lock composite_lock(composite_mu_);
    candidates = query::execute_indexed(q, field_indexes_);
  }
  if (candidates) {
    took(limited ? FindWay::LimitedCandidateSet : FindWay::CandidateSet);
    for (std::uint64_t id : *candidates) {
      if (limited && out.size() >= limit) break;
      SharedDoc doc = load_doc_arc(id);
      if (doc && (fully || query::matches_value(q, *doc))) out.push_back(std::move(doc));
    }
  } else {
    field_lock.unlock();
    if (limited) {
      took(FindWay::LimitedScan);
      HALDEN_CHECK(for_each_doc_arc_while([&](std::uint64_t, const SharedDoc& doc) -> Result<bool> {
        if (out.size() >= limit) return false;
        if (query::matches_value(q, *doc)) out.push_back(doc);
        return out.size() < limit;
      }));
    } else {
      took(FindWay::ParallelFilter);
      out = parallel_filter(q);
    }
  }

  if (options.sort) {
    std::stable_sort(out.begin(), out.end(), [&](const SharedDoc& a, const SharedDoc& b) {
      return btree_collection::compare_by_sort_spec(*options.sort, *a, *b) < 0;
    });
  }
  apply_skip_limit(out, options);
  return out;
}

Result<std::vector<Json>> BTreeCollection::find(const Json& query) const {
  return to_owned(HALDEN_TRY(find_with_options_arcs(query, FindOptions{})));
}

// ---------------------------------------------------------------- parallel scans

SharedDocs BTreeCollection::parallel_filter(const Query& q) const {
  // One part per store shard, visited in shard order when concatenated: the
  // order of `scan_keys`, whatever the pool's scheduling.
  std::array<SharedDocs, BTreeStorage::kScanParts> parts;
  scan_pool::run(BTreeStorage::kScanParts, [&](std::size_t p) {
    // Cache write stamps taken before the part's records are read.
    std::array<std::uint64_t, DocCache::kShards> stamps;
    for (std::size_t s = 0; s < stamps.size(); ++s) stamps[s] = doc_cache_.write_stamp(s);
    SharedDocs& found = parts[p];
    storage_->scan_part(p, [&](std::uint64_t id, ByteView bytes) {
      const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(q, bytes);
      if (raw == btree_collection::kNoMatch) return;
      SharedDoc doc = doc_cache_.get(id);
      if (!doc) doc = decode_and_cache(id, bytes, stamps[id & (DocCache::kShards - 1)]);
      if (!doc) return;
      if (raw == btree_collection::kUndecided && !query::matches_value(q, *doc)) return;
      found.push_back(std::move(doc));
    });
  });
  std::size_t total = 0;
  for (const SharedDocs& p : parts) total += p.size();
  SharedDocs out;
  out.reserve(total);
  for (SharedDocs& p : parts) {
    for (SharedDoc& d : p) out.push_back(std::move(d));
  }
  return out;
}

std::uint64_t BTreeCollection::parallel_count(const Query& q) const {
  // The stored bytes decide most documents; only the undecided ones are
  // taken from the cache or decoded (and not cached: a count must not flood
  // the cache).
  std::array<std::uint64_t, BTreeStorage::kScanParts> counts{};
  scan_pool::run(BTreeStorage::kScanParts, [&](std::size_t p) {
    std::uint64_t n = 0;
    storage_->scan_part(p, [&](std::uint64_t id, ByteView bytes) {
      const std::uint8_t raw = btree_collection::matches_query_partial_jsonb(q, bytes);
      if (raw == btree_collection::kMatch) {
        // Counted only when the document decodes, as a load would require.
        if (doc_cache_.contains(id) || codec::decode_doc(bytes)) ++n;
      } else if (raw == btree_collection::kUndecided) {
        SharedDoc doc = doc_cache_.get(id);
        if (!doc) {
          auto decoded = codec::decode_doc(bytes);
          if (decoded && query::matches_value(q, *decoded)) ++n;
        } else if (query::matches_value(q, *doc)) {
          ++n;
        }
      }
    });
    counts[p] = n;
  });
  std::uint64_t total = 0;
  for (std::uint64_t n : counts) total += n;
  return total;
}

// ---------------------------------------------------------------- find one, count

Result<std::optional<Json>> BTreeCollection::find_one(const Json& query) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::optional<OrderedIds> candidates;
  bool fully = false;
  {
    std::shared_lock field_lock(field_mu_);
    fully = query::is_fully_indexed(q, field_indexes_);
    if (!q.is<Query::All>()) {
      std::optional<Json> found;
      const std::uint8_t r = query::execute_indexed_lazy(q, field_indexes_, [&](std::uint64_t id) {
        SharedDoc doc = load_doc_arc(id);
        if (doc && (fully || query::matches_value(q, *doc))) {
          found = *doc;
          return false;
        }
        return true;
      });
      if (r != query::kLazyNotApplicable) return found;
      std::shared_lock composite_lock(composite_mu_);
      candidates = query::execute_indexed(q, field_indexes_);
    }
  }
  if (candidates) {
    for (std::uint64_t id : *candidates) {
      if (!storage_->contains_key(id)) continue;
      std::optional<Json> doc = read_doc(id);
      if (doc && (fully || query::matches_value(q, *doc))) return doc;
    }
    return std::optional<Json>();
  }
  std::optional<Json> found;
  HALDEN_CHECK(for_each_doc_arc_while([&](std::uint64_t, const SharedDoc& doc) -> Result<bool> {
    if (!query::matches_value(q, *doc)) return true;
    found = *doc;
    return false;
  }));
  return found;
}

Result<std::uint64_t> BTreeCollection::count_matching(const Json& query) const {
  const Query q = HALDEN_TRY(query::parse_query(query));
  std::shared_lock field_lock(field_mu_);
  if (auto n = query::count_indexed(q, field_indexes_)) return *n;
  std::optional<OrderedIds> candidates;
  {
    std::shared_lock composite_lock(composite_mu_);
    candidates = query::execute_indexed(q, field_indexes_);
  }
  const bool fully = query::is_fully_indexed(q, field_indexes_);
  if (candidates) {
    if (fully) return candidates->size();
    std::uint64_t n = 0;
    for (std::uint64_t id : *candidates) {
      SharedDoc doc = load_doc_arc(id);
      if (doc && query::matches_value(q, *doc)) ++n;
    }
    return n;
  }
  field_lock.unlock();
  return parallel_count(q);
}

}  // namespace halden
