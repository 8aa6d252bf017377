// Index-assisted grouping: a "$group" whose key is one field reference,
// answered from the collection's single-field index on exactly that path.
//   - `try_index_only_count`: count-only accumulators ("$count", "$sum" of a
//     literal number, or none), no leading filter; walks the index (either
//     form) and reads no document.
//   - `try_index_group`: reached by the executor at a "$group" over the whole
//     collection, with an in-memory index; count-only accumulators from the
//     postings, any others by feeding the posted documents key by key to a
//     one-group streaming group (stored bytes read in place; the same result
//     as loading and grouping the decoded documents).
// Both answer exactly what grouping the documents (in ascending id order,
// the order of the collection's whole-collection find) would give, or
// decline (nothing), and the caller groups the documents itself. They decline
// when:
//   - the index holds a key whose documents' values cannot be read back from
//     it: a number key (1 and 1.0 share an entry that grouping keeps apart), a
//     Date key (so do a date text and another text of its instant), a String
//     key beginning with "["
//     or "{" (possibly an array's or object's text), or the null key (explicit
//     nulls and missing fields are one group when grouping documents);
//   - a "$sum" literal is not an integer (floating-point totals depend on the
//     order of additions, so one multiplication may differ from n additions);
//   - some document is posted twice, or the postings exceed the documents;
//   - (count-only) some documents have no value at the path: where their group
//     would stand among the others is unknown without reading them.
// Groups come out ordered by the smallest document id of each group, which is
// the first-seen order of grouping the documents in ascending id order; the
// null group of `try_index_group` (input documents not posted) takes its place
// by its smallest id. Both run under the caller's shared field-index lock and
// take no lock themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/json.h"
#include "collection/btree_collection.h"
#include "collection/query_plan.h"
#include "pipeline/accumulator.h"
#include "pipeline/group.h"
#include "pipeline/streaming_group.h"

namespace halden::pipeline {

// The loading path's source of documents: feeds the documents of ascending
// ids to a group (the aggregation entry uses `feed_documents`, which reads
// stored bytes in place and decodes only what the group cannot read raw).
using DocFeeder = std::function<void(std::span<const std::uint64_t> ids, StreamingGroup& group)>;

std::optional<std::vector<Json>> try_index_only_count(
    const GroupKey& key, std::span<const NamedAccumulator> accumulators,
    const FieldIndexMap& indexes, std::uint64_t stored_documents, const Json* filter);

std::optional<std::vector<Json>> try_index_group(const GroupKey& key,
                                                 std::span<const NamedAccumulator> accumulators,
                                                 std::span<const SharedDoc> input,
                                                 const FieldIndexMap& indexes,
                                                 const DocFeeder& feeder, bool whole_collection);

}  // namespace halden::pipeline
