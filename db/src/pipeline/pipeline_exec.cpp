// The pipeline executor: the shared phase over a collection's shared
// documents, the owned phase over owned documents, and the simple stages (see
// pipeline.h).
//
// Work the executor saves without changing any result:
// - "$sort" directly followed by "$limit" n keeps only the first n of the
//   stable order (a bounded selection by key and input position, then a
//   stable sort of the n survivors) instead of sorting every document;
// - "$setWindowFields" reached in the shared phase reads the shared documents
//   in place and takes each one once, into its output with the new fields;
// - a shared document that only the executor holds (decoded for this run,
//   not cached) is moved into the owned phase, never copied;
// - an inclusion "$project" reached in the shared phase reads the shared
//   documents in place and copies only the values it keeps;
// - the copy that ends the shared phase shares the document's values with
//   the cached one instead of copying them (`Json::share`: a later change
//   copies only what it changes), and leaves room in each document for the
//   top-level fields the next stage adds, so they do not move its members
//   again.
#include <algorithm>
#include <numeric>

#include "base/field_path.h"
#include "pipeline/pipeline.h"
#include "pipeline/row_chunks.h"
#include "pipeline/sort.h"
#include "pipeline/timeseries.h"

namespace halden::pipeline {

namespace {

template <class T>
void drop_front(std::vector<T>& docs, std::uint64_t n) {
  if (n >= docs.size()) {
    docs.clear();
  } else {
    docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

template <class T>
void keep_front(std::vector<T>& docs, std::uint64_t n) {
  if (n < docs.size()) docs.resize(static_cast<std::size_t>(n));
}

// A copy of `doc` that shares its parts with it (`Json::share`), whose
// top-level object is already its own with room for `extra` more members.
Json copy_with_room(const Json& doc, std::size_t extra) {
  if (!doc.is_object() || extra == 0) return doc.share();
  JsonObject copy;
  copy.reserve(doc.size() + extra);
  for (const JsonMember& m : doc.as_object()) copy.push_back_unique(m.key, m.value.share());
  return Json(std::move(copy));
}

// The number of top-level members `s` may add to each document.
std::size_t members_added_by(const Stage& s) {
  if (const auto* add = std::get_if<stage::AddFields>(&s)) return add->fields.size();
  if (std::holds_alternative<stage::Lookup>(s)) return 1;
  return 0;
}

// The document of `doc` as the executor's own, with room for `extra` more
// top-level members: moved out when this list holds its only reference (a
// document decoded for this run, never cached), else copied. `doc` is
// released either way.
Json take_with_room(SharedDoc& doc, std::size_t extra) {
  if (doc.use_count() != 1) {
    Json copy = copy_with_room(*doc, extra);
    doc.reset();
    return copy;
  }
  Json own = owned_doc(std::move(doc));
  if (own.is_object() && extra > 0) own.as_object().reserve(own.size() + extra);
  return own;
}

std::vector<Json> owned_copies(SharedDocs docs, std::size_t room) {
  std::vector<Json> out;
  out.reserve(docs.size());
  for (SharedDoc& d : docs) out.push_back(take_with_room(d, room));
  return out;
}

// The count of a "$limit" directly after stage `i`, if there is one.
std::optional<std::uint64_t> limit_after(const std::vector<Stage>& stages, std::size_t i) {
  if (i + 1 < stages.size()) {
    if (const auto* limit = std::get_if<stage::Limit>(&stages[i + 1])) return limit->count;
  }
  return std::nullopt;
}

// One stage of the owned phase.
Result<std::vector<Json>> run_owned(const Stage& s, std::vector<Json> docs, CollectionResolver db) {
  return std::visit(
      [&](const auto& st) -> Result<std::vector<Json>> {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, stage::Match>) {
          return exec_match(std::move(docs), st.filter);
        } else if constexpr (std::is_same_v<T, stage::Group>) {
          return exec_group(docs, st.key, st.accumulators);
        } else if constexpr (std::is_same_v<T, stage::Sort>) {
          return exec_sort(std::move(docs), st.sort);
        } else if constexpr (std::is_same_v<T, stage::Skip>) {
          drop_front(docs, st.count);
          return docs;
        } else if constexpr (std::is_same_v<T, stage::Limit>) {
          keep_front(docs, st.count);
          return docs;
        } else if constexpr (std::is_same_v<T, stage::Project>) {
          return exec_project(std::move(docs), projection_mode(st.fields), st.fields);
        } else if constexpr (std::is_same_v<T, stage::Count>) {
          return exec_count(std::move(docs), st.field);
        } else if constexpr (std::is_same_v<T, stage::Unwind>) {
          return exec_unwind(std::move(docs), st.path, st.preserve_null_and_empty_arrays);
        } else if constexpr (std::is_same_v<T, stage::AddFields>) {
          return exec_add_fields(std::move(docs), st.fields);
        } else if constexpr (std::is_same_v<T, stage::Lookup>) {
          return exec_lookup(std::move(docs), st, db);
        } else if constexpr (std::is_same_v<T, stage::Out>) {
          return docs;
        } else if constexpr (std::is_same_v<T, stage::Facet>) {
          return exec_facet(std::move(docs), st, db);
        } else if constexpr (std::is_same_v<T, stage::SetWindowFields>) {
          return exec_set_window_fields(std::move(docs), st);
        } else if constexpr (std::is_same_v<T, stage::DateBucketFill>) {
          return exec_date_bucket_fill(std::move(docs), st);
        } else if constexpr (std::is_same_v<T, stage::Densify>) {
          return exec_densify(std::move(docs), st);
        } else if constexpr (std::is_same_v<T, stage::Fill>) {
          return exec_fill(std::move(docs), st);
        } else {
          static_assert(std::is_same_v<T, stage::Ohlcv>);
          return exec_ohlcv(std::move(docs), st);
        }
      },
      s);
}

// "$setWindowFields" over shared documents: each is read in place and copied
// once, into its output.
Result<std::vector<Json>> windows_over_shared(SharedDocs docs, const SetWindowFields& stage) {
  std::vector<const Json*> inputs;
  inputs.reserve(docs.size());
  for (const SharedDoc& d : docs) inputs.push_back(d.get());
  window_detail::Plan plan = window_detail::plan(inputs, stage);
  return window_detail::emit(plan, stage, inputs, [&](std::size_t i) {
    return take_with_room(docs[i], stage.outputs.size());
  });
}

}  // namespace

// ---- sorting with a limit ----

FirstInOrder::FirstInOrder(const SortList& list, std::size_t n, std::size_t rows)
    : list_(&list), n_(n), width_(list.size()) {
  const std::size_t room = std::min(n, rows);
  keys_.reserve(room * width_);
  heap_.reserve(room);
}

bool FirstInOrder::before(std::span<const IndexValue> a, std::size_t pa,
                          std::span<const IndexValue> b, std::size_t pb) const {
  const std::weak_ordering o = compare_by_sort_spec(a, b, *list_);
  return o < 0 || (o == 0 && pa < pb);
}

void FirstInOrder::offer(std::size_t pos, std::vector<IndexValue>& key) {
  if (n_ == 0) return;
  auto heap_less = [&](const Entry& x, const Entry& y) {
    return before(key_of(x), x.pos, key_of(y), y.pos);
  };
  if (heap_.size() < n_) {
    const std::size_t slot = heap_.size();
    for (IndexValue& v : key) keys_.push_back(std::move(v));
    heap_.push_back({pos, slot});
    std::push_heap(heap_.begin(), heap_.end(), heap_less);
    return;
  }
  // Replaces the last kept document only when it goes before it by (key,
  // position).
  if (!before(key, pos, key_of(heap_.front()), heap_.front().pos)) return;
  std::pop_heap(heap_.begin(), heap_.end(), heap_less);
  Entry& freed = heap_.back();
  std::move(key.begin(), key.end(),
            keys_.begin() + static_cast<std::ptrdiff_t>(freed.slot * width_));
  freed.pos = pos;
  std::push_heap(heap_.begin(), heap_.end(), heap_less);
}

void FirstInOrder::drain_into(FirstInOrder& to) {
  std::sort(heap_.begin(), heap_.end(),
            [](const Entry& x, const Entry& y) { return x.pos < y.pos; });
  std::vector<IndexValue> key;
  for (const Entry& e : heap_) {
    const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(e.slot * width_);
    key.assign(std::make_move_iterator(first),
               std::make_move_iterator(first + static_cast<std::ptrdiff_t>(width_)));
    to.offer(e.pos, key);
  }
  heap_.clear();
  keys_.clear();
}

std::vector<std::size_t> FirstInOrder::positions() {
  // Positions are distinct, so this is the stable order (a stable sort all the
  // same: IndexValue::cmp is not a strict weak ordering near 2^53).
  std::stable_sort(heap_.begin(), heap_.end(), [&](const Entry& x, const Entry& y) {
    return before(key_of(x), x.pos, key_of(y), y.pos);
  });
  std::vector<std::size_t> out;
  out.reserve(heap_.size());
  for (const Entry& e : heap_) out.push_back(e.pos);
  return out;
}

// ---- the simple stages ----

Result<std::vector<Json>> exec_match(std::vector<Json> docs, const Json& filter) {
  const Query query = HALDEN_TRY(query::parse_query(filter));
  std::erase_if(docs, [&](const Json& d) { return !query::matches_value(query, d); });
  return docs;
}

std::vector<Json> exec_count(std::vector<Json> docs, std::string_view field) {
  JsonObject counted;
  counted.push_back_unique(std::string(field), Json(static_cast<unsigned long long>(docs.size())));
  std::vector<Json> out;
  out.emplace_back(std::move(counted));
  return out;
}

std::vector<Json> exec_unwind(std::vector<Json> docs, std::string_view path, bool preserve) {
  std::vector<Json> out;
  out.reserve(docs.size());
  for (Json& doc : docs) {
    const Json* at = resolve_field_ref(doc, path);
    if (at == nullptr || at->is_null() || (at->is_array() && at->size() == 0)) {
      if (preserve) out.push_back(std::move(doc));
      continue;
    }
    if (!at->is_array()) {
      out.push_back(std::move(doc));
      continue;
    }
    // The array is taken out of the document (which the stage owns) once;
    // each copy of the document gets one element in its place. The path
    // exists, so every write lands.
    Json elements = std::move(*resolve_field_mut(doc, path));
    for (Json& element : elements.as_array()) {
      Json copy = doc;
      (void)set_field(copy, path, std::move(element));
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// ---- the two phases ----

Result<std::vector<Json>> Pipeline::execute_from(std::size_t start, std::vector<Json> docs,
                                                 CollectionResolver db) const {
  for (std::size_t i = start; i < stages.size(); ++i) {
    if (const auto* sort = std::get_if<stage::Sort>(&stages[i])) {
      if (const std::optional<std::uint64_t> limit = limit_after(stages, i)) {
        sort_and_limit(docs, sort->sort, limit, [](const Json& d) -> const Json& { return d; });
        ++i;  // the "$limit" is done
        continue;
      }
    }
    docs = HALDEN_TRY(run_owned(stages[i], std::move(docs), db));
  }
  return docs;
}

Result<std::vector<Json>> Pipeline::execute_from_arcs(std::size_t start, SharedDocs docs,
                                                      CollectionResolver db,
                                                      const SharedPhase& shared) const {
  bool whole = shared.whole_collection;
  for (std::size_t i = start; i < stages.size(); ++i) {
    const Stage& s = stages[i];
    if (const auto* match = std::get_if<stage::Match>(&s)) {
      const Query query = HALDEN_TRY(query::parse_query(match->filter));
      std::erase_if(docs, [&](const SharedDoc& d) { return !query::matches_value(query, *d); });
      whole = false;
    } else if (const auto* sort = std::get_if<stage::Sort>(&s)) {
      const std::optional<std::uint64_t> limit = limit_after(stages, i);
      if (limit) ++i;  // the "$limit" is done here
      // A later group must see the documents in this order ("$first",
      // "$last", "$push", "$addToSet" and ties of "$min"/"$max" depend on
      // it), which an index cannot give: no index-assisted group after a sort.
      whole = false;
      sort_and_limit(docs, sort->sort, limit, [](const SharedDoc& d) -> const Json& { return *d; });
    } else if (const auto* skip = std::get_if<stage::Skip>(&s)) {
      whole = whole && skip->count == 0;
      drop_front(docs, skip->count);
    } else if (const auto* limit = std::get_if<stage::Limit>(&s)) {
      whole = whole && docs.size() <= limit->count;
      keep_front(docs, limit->count);
    } else if (const auto* count = std::get_if<stage::Count>(&s)) {
      JsonObject counted;
      counted.push_back_unique(count->field, Json(static_cast<unsigned long long>(docs.size())));
      docs.clear();
      std::vector<Json> one;
      one.emplace_back(std::move(counted));
      return execute_from(i + 1, std::move(one), db);
    } else if (const auto* group = std::get_if<stage::Group>(&s)) {
      if (shared.index_group) {
        if (std::optional<std::vector<Json>> answered = shared.index_group(*group, docs, whole)) {
          docs.clear();
          return execute_from(i + 1, std::move(*answered), db);
        }
      }
      GroupTable table(group->key, group->accumulators, docs.size());
      table.add_each(docs.size(), [&](std::size_t d) -> const Json& { return *docs[d]; });
      docs.clear();
      return execute_from(i + 1, table.take_documents(), db);
    } else if (const auto* project = std::get_if<stage::Project>(&s);
               project != nullptr &&
               projection_mode(project->fields) == ProjectionMode::Inclusion) {
      std::vector<Json> out(docs.size());
      HALDEN_CHECK(for_each_chunk_until_error(
          docs.size(), [&](std::size_t begin, std::size_t end) -> Status {
            for (std::size_t d = begin; d < end; ++d) {
              out[d] = HALDEN_TRY(project_inclusion(*docs[d], project->fields));
              docs[d].reset();
            }
            return {};
          }));
      return execute_from(i + 1, std::move(out), db);
    } else if (const auto* windows = std::get_if<stage::SetWindowFields>(&s)) {
      std::vector<Json> out = HALDEN_TRY(windows_over_shared(std::move(docs), *windows));
      return execute_from(i + 1, std::move(out), db);
    } else {
      return execute_from(i, owned_copies(std::move(docs), members_added_by(s)), db);
    }
  }
  return owned_copies(std::move(docs), 0);
}

}  // namespace halden::pipeline
