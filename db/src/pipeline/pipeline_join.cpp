// "$lookup" and "$facet": the two stages that reach beyond the documents they
// are given.
//
// "$lookup" queries the foreign collection once per stage, never once per
// document: the distinct local values (distinct as IndexValues, so 1 and 1.0
// are one value and two texts naming the same date are one value) form one
// {foreignField: {"$in": [...]}} query, which the foreign collection's indexes
// can serve, and the matches are handed out through an ordered map from the
// foreign value's IndexValue to the found documents in find order. A local
// value is therefore matched by IndexValue equality with the query language's
// reading of values: a missing local field reads as null and meets foreign
// nulls (never foreign documents without the field), an array meets only an
// equal array (both read as their JSON text). Field pairs ("localFields" with
// "foreignFields") then keep only matches that are JSON-equal on every pair
// (1 and 1.0 differ there; a missing path reads as null on either side).
// Every input document receives its array under "as", empty without matches.
// Over no documents the foreign collection is neither resolved nor created.
// The foreign collection comes from the caller's `CollectionResolver` (the
// database handle's registry, which checks the name first).
//
// "$facet" runs each sub-pipeline over its own deep copy of the input (the
// last one takes the input itself) and returns one document holding each
// result under its name, in the stage's order; the first failing
// sub-pipeline's error is the stage's error.
#include "base/field_path.h"
#include "pipeline/pipeline.h"

namespace halden::pipeline {

Result<std::vector<Json>> exec_lookup(std::vector<Json> docs, const stage::Lookup& lookup,
                                      CollectionResolver db) {
  if (docs.empty()) return docs;

  // The local key of every document, and the distinct local values in
  // first-seen order.
  std::vector<IndexValue> local_keys;
  local_keys.reserve(docs.size());
  IndexValueOrderedSet seen;
  JsonArray distinct;
  for (const Json& doc : docs) {
    const Json* v = resolve_field_ref(doc, lookup.local_field);
    const Json& value = v != nullptr ? *v : ValRef::null_value();
    IndexValue key = IndexValue::from_json(value);
    if (seen.insert(key).second) distinct.push_back(value);
    local_keys.push_back(std::move(key));
  }

  JsonObject in;
  in.push_back_unique("$in", Json(std::move(distinct)));
  JsonObject query;
  query.push_back_unique(lookup.foreign_field, Json(std::move(in)));

  const std::shared_ptr<BTreeCollection> foreign = HALDEN_TRY(db(lookup.from));
  const std::vector<Json> found = HALDEN_TRY(foreign->find(Json(std::move(query))));

  IndexValueOrderedMap<std::vector<const Json*>> by_key;
  for (const Json& f : found) {
    const Json* v = resolve_field_ref(f, lookup.foreign_field);
    by_key[IndexValue::from_json(v != nullptr ? *v : ValRef::null_value())].push_back(&f);
  }

  auto pairs_equal = [&](const Json& doc, const Json& match) {
    for (const auto& [local, foreign_path] : lookup.field_pairs) {
      const Json* l = resolve_field_ref(doc, local);
      const Json* f = resolve_field_ref(match, foreign_path);
      if (!((l != nullptr ? *l : ValRef::null_value()) ==
            (f != nullptr ? *f : ValRef::null_value()))) {
        return false;
      }
    }
    return true;
  };

  for (std::size_t i = 0; i < docs.size(); ++i) {
    JsonArray matches;
    if (const auto it = by_key.find(local_keys[i]); it != by_key.end()) {
      for (const Json* m : it->second) {
        if (pairs_equal(docs[i], *m)) matches.push_back(*m);
      }
    }
    if (set_field(docs[i], lookup.as, Json(std::move(matches))) == SetFieldOutcome::ArrayTooLong) {
      return fail(Error::InvalidPipeline(array_growth_message("$lookup", lookup.as)));
    }
  }
  return docs;
}

Result<std::vector<Json>> exec_facet(std::vector<Json> docs, const stage::Facet& facet,
                                     CollectionResolver db) {
  JsonObject out;
  out.reserve(facet.names.size());
  for (std::size_t i = 0; i < facet.names.size(); ++i) {
    const bool last = i + 1 == facet.names.size();
    std::vector<Json> input = last ? std::move(docs) : docs;
    std::vector<Json> result = HALDEN_TRY(facet.pipelines[i].execute_from(0, std::move(input), db));
    out.set(facet.names[i], Json(std::move(result)));
  }
  std::vector<Json> one;
  one.emplace_back(std::move(out));
  return one;
}

}  // namespace halden::pipeline
