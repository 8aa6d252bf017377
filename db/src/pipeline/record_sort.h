// The whole-collection "$sort" + "$limit" n, decided on sort keys read from
// the stored records: the aggregation entry's general path runs it when a
// pipeline starts with those two stages (no "$match" before them).
//
// `first_records_in_order` gives exactly the documents, in exactly the order,
// that the whole-collection find followed by the executor's "$sort" +
// "$limit" gives (sort.h): the stable order of the sort keys, ties in
// ascending id order (the find's order). What it saves: a record that does
// not make the cut is never decoded, copied or looked up in the document
// cache; only the n kept ones are materialised.
//
// Sort keys: each entry's value is read from the record's binary bytes
// (raw_field.h: the same path rules and conversions as `resolve_field_ref`
// and `IndexValue::from_json` over the decoded document); a path that reaches
// nothing is a missing field (Null). A record whose key needs more than a
// scalar — a path that reaches an array or object (compared by its JSON text)
// — or whose payload is JSON text takes its key from the document itself:
// the cached one, else the record decoded (not cached). The kept documents
// are the cached ones, else decoded (not cached), as the find gives them.
//
// The records are read part by part of the record store
// (`BTreeStorage::scan_part`, the parts on the scan pool): each part keeps its
// own first n by (key, id), and the parts' selections are merged. A kept
// document that is not cached is decoded from the record as stored when the
// result is made (a record removed meanwhile is passed over).
//
// Failures: a record decoded for its key that does not decode fails the call
// with the codec's error, that of the lowest such id; when every key was read,
// a kept document that does not decode fails it, that of the first such in
// result order. Records the store cannot read are passed over, by the walk
// and when the kept documents are read. Records whose bytes are damaged
// outside their sort fields are only noticed when they are kept (the find
// decodes every record).
//
// Takes no collection lock; each record is seen as it stood when its part of
// the store was read.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "collection/btree_collection.h"
#include "pipeline/sort.h"

namespace halden::pipeline {

Result<SharedDocs> first_records_in_order(const BTreeCollection& collection, const SortList& list,
                                          std::size_t n);

}  // namespace halden::pipeline
