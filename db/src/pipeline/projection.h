// Projection and computed fields: the contents of the "$project" and
// "$addFields" stages, which reshape documents one by one without changing
// their number or order. (The stage keywords, and the check that the value of
// "$addFields" is an object, belong to the pipeline parser.)
//
// ---- "$project" specifications (`parse_project`) ----
// An object ("$project must be an object" otherwise, as `Error::InvalidPipeline`)
// whose members, in order, are (dotted path as written, field):
//   true, or a number whose text is the integer 1         Include
//   false, or a number whose text is the integer 0 (-0)   Exclude
//   anything else (2, -1, 1.0, 0.5, 1e0, texts, objects)  Expr: compiled by
//       `parse_expression`, whose first error ends the parse unchanged.
// Mixing Include and Exclude is accepted.
//
// Mode (`projection_mode`), the same for every document: inclusion when the
// list holds an Include whose path is not exactly "_id", or any Expr (on any
// path, "_id" included); exclusion otherwise (only Excludes and Includes of
// "_id", or nothing).
//
// ---- Inclusion (`exec_project`) ----
// Each output starts empty; unless the list holds exactly ("_id", Exclude), an
// input object's top-level "_id" is copied first. Then, in list order, reading
// the input only (never the output under construction): Include copies the
// value found by `resolve_field_ref`, writing nothing when it finds nothing;
// Expr writes its value, null included; Exclude does nothing. Writes go
// through `set_field`, so dotted paths rebuild their nesting ("a.b" and "a.c"
// land in one object "a"), an entry for "_id" overwrites the copied "_id" in
// its first position, the top-level keys stand in the order they were first
// written, and an Include through an array ("items.0") writes an object with
// the key "0" (set_field never creates arrays).
//
// ---- Exclusion ----
// Each document (one that is not an object becomes {}) loses the path of every
// Exclude in list order (`remove_projected_path`): a path without "." removes
// that member, the object's last member moving into its place; otherwise the
// walk enters the member named by the head only when it holds an object, so
// arrays are never entered ("items.0.price" and "items.price" change nothing in
// an array). A projection of {"_id": 1} alone, like {}, leaves documents as
// they are.
//
// ---- "$addFields" (`exec_add_fields`) ----
// For each document, each (path, expression) in order is evaluated on the
// document as the earlier entries left it and written with `set_field` (null
// included): later entries see earlier results, which "$project" entries never
// do. A write that cannot be placed is dropped, as `set_field` drops it.
//
// ---- Refusals ----
// Execution fails only when a write would pad an array past
// `kMaxArrayLength` elements (base/field_path.h): `Error::InvalidPipeline`
// with `array_growth_message` of the stage ("$addFields cannot write
// 'a.99999999999': an array may not grow past 1000000 elements"; likewise
// "$project"). Nothing else fails: missing fields are left out (Include) or
// written as null (Expr, "$addFields").
//
// Both stages consume the executor's owned list and return it transformed, on
// the caller's thread, one document after the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pipeline/expression.h"

namespace halden::pipeline {

struct ProjectionField {
  enum class Kind : std::uint8_t { Include, Exclude, Expr };
  Kind kind = Kind::Include;
  Expression expr;  // for Expr
};

using ProjectionEntry = std::pair<std::string, ProjectionField>;
using ProjectionList = std::vector<ProjectionEntry>;
// (path, expression) pairs: the "$addFields" stage, and the compound group
// key of "$group".
using NamedExpressions = std::vector<std::pair<std::string, Expression>>;

enum class ProjectionMode : std::uint8_t { Inclusion, Exclusion };

Result<ProjectionList> parse_project(const Json& spec);
ProjectionMode projection_mode(const ProjectionList& entries) noexcept;

// Each member of `members` in order as (key, `parse_expression` of its value);
// the first failure is returned and nothing after it is compiled.
Result<NamedExpressions> parse_named_expressions(const JsonObject& members);

Result<std::vector<Json>> exec_project(std::vector<Json> docs, ProjectionMode mode,
                                       const ProjectionList& entries);
Result<std::vector<Json>> exec_add_fields(std::vector<Json> docs, const NamedExpressions& fields);

// The inclusion-mode projection of one document, which is only read (the
// executor projects shared documents with it, copying only what it keeps).
Result<Json> project_inclusion(const Json& input, const ProjectionList& entries);

// Removes `path` from `object` (see Exclusion above); nothing for a value that
// is not an object.
void remove_projected_path(Json& object, std::string_view path);

}  // namespace halden::pipeline
