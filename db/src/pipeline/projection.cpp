// Projection and computed fields (see projection.h).
#include "pipeline/projection.h"

#include "base/field_path.h"

namespace halden::pipeline {

namespace {

using Kind = ProjectionField::Kind;

// Writes through `set_field`; a write that would pad an array too far fails
// the stage `who`.
Status write(Json& doc, const std::string& path, Json value, std::string_view who) {
  // Any other outcome of set_field, including a write it drops, counts as success here; only
  // ArrayTooLong becomes an error.
  if (set_field(doc, path, std::move(value)) == SetFieldOutcome::ArrayTooLong) {
    return fail(Error::InvalidPipeline(array_growth_message(who, path)));
  }
  return {};
}

// Only an Exclude on exactly "_id" counts, so excluding "_id.x" still lets the whole top-level
// "_id" be copied.
bool excludes_id(const ProjectionList& entries) noexcept {
  for (const auto& [path, field] : entries) {
    if (field.kind == Kind::Exclude && path == "_id") return true;
  }
  return false;
}

Result<Json> include(const Json& input, const ProjectionList& entries, bool copy_id) {
  JsonObject members;
  // One slot per entry plus one for the copied "_id"; dotted paths share top-level keys, so this
  // is an upper bound.
  members.reserve(entries.size() + 1);
  Json out(std::move(members));
  if (copy_id && input.is_object()) {
    // It is pushed into an empty object, so a copied "_id" is the first key of the output.
    if (const Json* id = input.get("_id")) out.as_object().push_back_unique("_id", *id);
  }
  for (const auto& [path, field] : entries) {
    switch (field.kind) {
      case Kind::Include:
        // The lookup reads the input, so an earlier entry's write never feeds a later one.
        if (const Json* found = resolve_field_ref(input, path)) {
          HALDEN_CHECK(write(out, path, *found, "$project"));
        }
        break;
      case Kind::Expr: HALDEN_CHECK(write(out, path, field.expr.eval(input), "$project")); break;
      case Kind::Exclude: break;
    }
  }
  return out;
}

}  // namespace

Result<Json> project_inclusion(const Json& input, const ProjectionList& entries) {
  return include(input, entries, !excludes_id(entries));
}

Result<ProjectionList> parse_project(const Json& spec) {
  if (!spec.is_object()) return fail(Error::InvalidPipeline("$project must be an object"));
  ProjectionList entries;
  entries.reserve(spec.size());
  for (const JsonMember& m : spec.as_object()) {
    ProjectionField field;
    if (m.value.is_bool()) {
      field.kind = m.value.as_bool() ? Kind::Include : Kind::Exclude;
    } else if (is_integer_value(m.value, 1)) {
      field.kind = Kind::Include;
    } else if (is_integer_value(m.value, 0)) {
      field.kind = Kind::Exclude;
    } else {
      field.kind = Kind::Expr;
      // HALDEN_TRY returns the expression's error at once, and the entries parsed so far are
      // discarded.
      field.expr = HALDEN_TRY(parse_expression(m.value));
    }
    entries.emplace_back(m.key, std::move(field));
  }
  return entries;
}

ProjectionMode projection_mode(const ProjectionList& entries) noexcept {
  for (const auto& [path, field] : entries) {
    // Example: {"_id": 1, "a": 0} stays Exclusion, while {"_id": 0, "t": "$x"} is Inclusion
    // because of its Expr.
    if (field.kind == Kind::Expr || (field.kind == Kind::Include && path != "_id")) {
      return ProjectionMode::Inclusion;
    }
  }
  return ProjectionMode::Exclusion;
}

Result<NamedExpressions> parse_named_expressions(const JsonObject& members) {
  NamedExpressions out;
  out.reserve(members.size());
  for (const JsonMember& m : members) out.emplace_back(m.key, HALDEN_TRY(parse_expression(m.value)));
  return out;
}

Result<std::vector<Json>> exec_project(std::vector<Json> docs, ProjectionMode mode,
                                       const ProjectionList& entries) {
  if (mode == ProjectionMode::Inclusion) {
    const bool copy_id = !excludes_id(entries);
    // include reads doc and builds a separate object, which replaces doc only after include
    // returns. The first failing document ends the call with its error.
    for (Json& doc : docs) doc = HALDEN_TRY(include(doc, entries, copy_id));
    return docs;
  }
  // Exclusion works on the documents themselves: the list is the stage's own.
  for (Json& doc : docs) {
    if (!doc.is_object()) doc = Json::object();
    for (const auto& [path, field] : entries) {
      // Include and Expr entries are skipped. In this mode the only Includes are of "_id", which
      // stays because nothing removes it.
      if (field.kind == Kind::Exclude) remove_projected_path(doc, path);
    }
  }
  return docs;
}

Result<std::vector<Json>> exec_add_fields(std::vector<Json> docs, const NamedExpressions& fields) {
  for (Json& doc : docs) {
    for (const auto& [path, expr] : fields) {
      // The first failing write ends the call with its error, and none of the documents already
      // changed are returned.
      HALDEN_CHECK(write(doc, path, expr.eval(doc), "$addFields"));
    }
  }
  return docs;
}

void remove_projected_path(Json& object, std::string_view path) {
  Json* cur = &object;
  for (;;) {
    if (!cur->is_object()) return;
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      cur->as_object().remove(path);
      return;
    }
    // Example: "a.b.c" on {"a": {"b": {"c": 1}}} steps into "a", then into "b", and then removes
    // "c". A missing head makes get return null, which ends the walk.
    cur = cur->get(path.substr(0, dot));
    if (cur == nullptr) return;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace halden::pipeline
