// The aggregation entry of the database handle (see engine.h).
//
// Locks: the source collection's field-index lock is held shared only while
// an index answers a group (the count of a leading group, or the executor's
// index hook), never across the executor's other stages. So a "$lookup" into
// the source collection takes the lock afresh and cannot meet a writer queued
// behind a read lock this thread already holds, and the "$out" inserts run
// with no lock of the source held.
#include "engine/engine_internal.h"
#include "pipeline/index_group.h"
#include "pipeline/pipeline.h"
#include "pipeline/record_project.h"
#include "pipeline/record_sort.h"
#include "pipeline/streaming_group.h"
#include "storage/codec.h"

namespace halden {

Result<std::vector<Json>> Halden::aggregate(std::string_view collection, const Json& pipeline,
                                            AggregatePath* path) {
  using namespace pipeline;
  const Pipeline p = HALDEN_TRY(Pipeline::parse(pipeline));
  const auto* leading = p.stages.empty() ? nullptr : std::get_if<stage::Match>(&p.stages[0]);
  const std::size_t group_at = leading != nullptr ? 1 : 0;
  const auto* out_stage =
      p.stages.empty() ? nullptr : std::get_if<stage::Out>(&p.stages.back());
  const auto took = [&](AggregatePath w) {
    if (path != nullptr) *path = w;
  };
  auto resolve = [this](std::string_view name) { return get_or_create_collection(name); };

  std::shared_ptr<BTreeCollection> source = HALDEN_TRY(get_or_create_collection(collection));
  std::vector<Json> results;
  const auto* group =
      group_at < p.stages.size() ? std::get_if<stage::Group>(&p.stages[group_at]) : nullptr;
  if (group != nullptr) {
    const Json* filter = leading != nullptr ? &leading->filter : nullptr;
    std::optional<std::vector<Json>> answered;
    {
      const BTreeCollection::FieldIndexReader reader = source->read_field_indexes();
      answered = try_index_only_count(group->key, group->accumulators, reader.indexes(),
                                      source->storage().count(), filter);
    }
    if (answered) {
      took(AggregatePath::IndexCount);
    } else {
      took(AggregatePath::Streaming);
      answered = HALDEN_TRY(aggregate_streaming(*source, filter, group->key, group->accumulators));
    }
    results = HALDEN_TRY(p.execute_from(group_at + 1, std::move(*answered), resolve));
  } else if (const auto* head_project = leading == nullptr && !p.stages.empty()
                                            ? std::get_if<stage::Project>(&p.stages[0])
                                            : nullptr;
             head_project != nullptr &&
             projection_mode(head_project->fields) == ProjectionMode::Inclusion) {
    // A whole-collection inclusion "$project": made from the stored records,
    // each decoded only as far as the projection reads it.
    took(AggregatePath::General);
    std::vector<Json> projected = HALDEN_TRY(project_records(*source, head_project->fields));
    results = HALDEN_TRY(p.execute_from(1, std::move(projected), resolve));
  } else {
    took(AggregatePath::General);
    SharedPhase shared;
    shared.whole_collection = leading == nullptr;
    std::size_t start = group_at;
    SharedDocs docs;
    const auto* head_sort =
        leading == nullptr && p.stages.size() >= 2 ? std::get_if<stage::Sort>(&p.stages[0]) : nullptr;
    const auto* head_limit = head_sort != nullptr ? std::get_if<stage::Limit>(&p.stages[1]) : nullptr;
    if (head_limit != nullptr && !head_sort->sort.empty()) {
      // A whole-collection "$sort" + "$limit": decided on the stored records'
      // sort keys, only the kept documents materialised.
      docs = HALDEN_TRY(first_records_in_order(*source, head_sort->sort,
                                               static_cast<std::size_t>(head_limit->count)));
      start = 2;
      shared.whole_collection = false;
    } else if (leading == nullptr) {
      docs = HALDEN_TRY(source->all_documents());
    } else {
      docs = HALDEN_TRY(source->find_with_options_arcs(leading->filter, FindOptions{}));
    }
    const DocFeeder feeder = [&source](std::span<const std::uint64_t> ids, StreamingGroup& g) {
      (void)feed_documents(*source, ids, g);
    };
    shared.index_group = [&](const stage::Group& g, std::span<const SharedDoc> input,
                             bool whole) -> std::optional<std::vector<Json>> {
      const BTreeCollection::FieldIndexReader reader = source->read_field_indexes();
      std::optional<std::vector<Json>> r =
          try_index_group(g.key, g.accumulators, input, reader.indexes(), feeder, whole);
      if (r) took(AggregatePath::GeneralIndexGroup);
      return r;
    };
    results = HALDEN_TRY(p.execute_from_arcs(start, std::move(docs), resolve, shared));
  }

  if (out_stage != nullptr) {
    std::shared_ptr<BTreeCollection> target =
        HALDEN_TRY(get_or_create_collection(out_stage->collection));
    // A copy holding a number beyond the range of a double would be refused
    // by its insert: every copy is looked at first, so that such a result
    // refuses the stage before anything is appended.
    std::vector<Json> copies;
    copies.reserve(results.size());
    for (const Json& r : results) {
      Json copy = r.share();
      if (copy.is_object()) {
        copy.as_object().remove("_id");
        copy.as_object().remove("_version");
      }
      HALDEN_CHECK(codec::check_numbers_fit(copy));
      copies.push_back(std::move(copy));
    }
    for (Json& copy : copies) HALDEN_CHECK(target->insert(std::move(copy)));
  }
  return results;
}

}  // namespace halden
