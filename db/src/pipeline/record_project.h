// A pipeline that starts with an inclusion "$project" (no "$match" before
// it), run over the stored records: the aggregation entry's general path takes
// it for such pipelines.
//
// `project_records` gives exactly the documents, in exactly the order, that
// the whole-collection walk (`BTreeCollection::all_documents`) followed by
// the executor's "$project" gives: one output per stored document, in id
// order. What it saves: each document is decoded with only the top-level
// members the projection reads (`codec::decode_doc_members`: "_id", the first
// segment of every included path and of every field reference in its
// expressions), and never shared or cached; the projection is made from that
// partial document, which reads the same values there as the whole one. The
// document cache is not consulted: the walk has the record's bytes at hand,
// and decoding a few members from them costs less than finding a cached
// document and reading its members wherever they lie in memory.
//
// Failures: a record that does not decode fails the call with the codec's
// error, that of the lowest such id; when every record decoded, a projection
// that fails (an array padded too far) fails it, that of the lowest such id.
// Damage inside members the projection does not read goes unnoticed. Records
// the store cannot read are passed over, as the walk passes them over.
//
// Takes no collection lock; the records are read through one ordered
// snapshot of the store, ranges of it on the scan pool.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collection/btree_collection.h"
#include "pipeline/projection.h"

namespace halden::pipeline {

// Precondition: `projection_mode(entries)` is inclusion.
Result<std::vector<Json>> project_records(const BTreeCollection& collection,
                                          const ProjectionList& entries);

// The top-level member names that the inclusion projection `entries` reads
// from a document: "_id", and the first segment of every Include path and of
// every field reference inside an Expr (views into `entries`; repeats left
// out).
std::vector<std::string_view> top_level_fields_read(const ProjectionList& entries);

}  // namespace halden::pipeline
