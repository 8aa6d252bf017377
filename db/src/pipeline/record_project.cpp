// A leading inclusion "$project" over stored records (see record_project.h).
#include "pipeline/record_project.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/scan_pool.h"
#include "storage/codec.h"

namespace halden::pipeline {

namespace {

void add_name(std::vector<std::string_view>& names, std::string_view path) {
  const std::string_view head = path.substr(0, path.find('.'));
  if (std::find(names.begin(), names.end(), head) == names.end()) names.push_back(head);
}

void add_fields_of(const Expression& e, std::vector<std::string_view>& names) {
  if (e.is_field_ref()) add_name(names, e.path());
  for (const Expression& operand : e.operands()) add_fields_of(operand, names);
}

// The first failure of one range of records: a decode failure ends the
// range's walk; a projection failure is kept while the walk goes on, since a
// decode failure anywhere comes first.
struct RangeFailure {
  std::optional<Error> decode;
  std::optional<Error> project;
};

}  // namespace

std::vector<std::string_view> top_level_fields_read(const ProjectionList& entries) {
  std::vector<std::string_view> names{"_id"};
  for (const auto& [path, field] : entries) {
    if (field.kind == ProjectionField::Kind::Include) add_name(names, path);
    if (field.kind == ProjectionField::Kind::Expr) add_fields_of(field.expr, names);
  }
  return names;
}

Result<std::vector<Json>> project_records(const BTreeCollection& collection,
                                          const ProjectionList& entries) {
  const std::vector<std::string_view> names = top_level_fields_read(entries);
  const BTreeStorage::RecordSnapshot records = collection.storage().ordered_records();
  const std::size_t n = records.size();
  // A projection is always an object: a slot left null is a record passed
  // over.
  std::vector<Json> out(n);
  constexpr std::size_t kRange = 4096;
  const std::size_t ranges = (n + kRange - 1) / kRange;
  std::vector<RangeFailure> failures(ranges);
  scan_pool::run(ranges, [&](std::size_t r) {
    RangeFailure& failed = failures[r];
    std::size_t at = r * kRange;
    Status walked =
        records.visit(at, at + kRange, [&](std::uint64_t id, ByteView bytes) -> Result<bool> {
          while (records.id(at) != id) ++at;
          const std::size_t slot = at++;
          // From the bytes the walk has just read, even when the cache holds
          // the document: decoding the few members the projection reads
          // costs less than finding the cached document and reading its
          // members wherever they lie in memory.
          const Json partial = HALDEN_TRY(codec::decode_doc_members(bytes, names));
          Result<Json> projected = project_inclusion(partial, entries);
          if (projected) {
            out[slot] = std::move(*projected);
          } else if (!failed.project) {
            failed.project = std::move(projected).error();
          }
          return true;
        });
    if (!walked) failed.decode = std::move(walked).error();
  });
  for (RangeFailure& f : failures) {
    if (f.decode) return fail(std::move(*f.decode));
  }
  for (RangeFailure& f : failures) {
    if (f.project) return fail(std::move(*f.project));
  }
  std::erase_if(out, [](const Json& d) { return d.is_null(); });
  return out;
}

}  // namespace halden::pipeline
