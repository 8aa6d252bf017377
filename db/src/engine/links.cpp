/*
 * Loads the links table from the database directory into a map keyed by entry name. `open` reads
 * the file, and `read_links` parses it while collecting repeated keys and refusing repeats of the
 * three member names inside entries. It then turns each entry into a `LinkConfig` through
 * `read_entry`, and any parse failure becomes one I/O error prefixed with the path. After `open`
 * returns, `size` and `find` only read the map under a shared lock.
 */
#include "engine/links.h"

#include <mutex>
#include <optional>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"

namespace halden {
namespace {

// Message shape, e.g. a number entry read as a record gives "invalid type: <kind>, expected struct
// LinkConfig".
Error wrong_type(const Json& v, const char* expected) {
  return Error::Json(std::string("invalid type: ") + json::kind_name(v) + ", expected " + expected);
}

Result<LinkConfig> read_entry(const Json& e) {
  if (e.is_array()) {
    const JsonArray& a = e.as_array();
    // A two-element array, for instance, fails with "invalid length 2, expected struct LinkConfig
    // with 3 elements".
    if (a.size() != 3) {
      return fail(Error::Json("invalid length " + std::to_string(a.size()) +
                              ", expected struct LinkConfig with 3 elements"));
    }
    for (const Json& part : a) {
      if (!part.is_string()) return fail(wrong_type(part, "a string"));
    }
    // Position decides the field: name, url, created_at.
    return LinkConfig{std::string(a[0].as_string()), std::string(a[1].as_string()),
                      std::string(a[2].as_string())};
  }
  if (!e.is_object()) return fail(wrong_type(e, "struct LinkConfig"));
  LinkConfig link;
  // Fields are read name, url, created_at, so the error returned is that of the first one that
  // fails.
  link.name = std::string(HALDEN_TRY(json::field_string(e, "name")));
  link.url = std::string(HALDEN_TRY(json::field_string(e, "url")));
  link.created_at = std::string(HALDEN_TRY(json::field_string(e, "created_at")));
  return link;
}

Result<std::vector<LinkConfig>> read_links(std::string_view text) {
  std::vector<json::DuplicateKey> duplicates;
  const Json doc = HALDEN_TRY(json::parse(text, {.duplicates = &duplicates}));
  if (!doc.is_array()) return fail(wrong_type(doc, "a sequence"));
  // The records are the entries of the top-level array.
  HALDEN_CHECK(json::refuse_repeated(duplicates, [](const json::DuplicateKey& d) {
    return json::is_element_of(d.object, "") &&
           json::is_one_of(d.key, {"name", "url", "created_at"});
  }));
  std::vector<LinkConfig> out;
  out.reserve(doc.size());
  // The first bad entry fails the whole file; no partial table is kept.
  for (const Json& e : doc.as_array()) out.push_back(HALDEN_TRY(read_entry(e)));
  return out;
}

}  // namespace

Result<std::shared_ptr<LinksTable>> LinksTable::open(const std::filesystem::path& db_dir) {
  // The constructor is private, so `std::make_shared` cannot reach it.
  std::shared_ptr<LinksTable> table(new LinksTable());
  table->path_ = db_dir / kFileName;
  // A name that holds no regular file refuses the open, naming it (base/fs.h).
  auto bytes = HALDEN_TRY(fs::read_existing(table->path_, "cannot read the links table"));
  // An empty result means the file is missing, which opens an empty table.
  if (!bytes) return table;
  auto links = read_links(as_chars(*bytes));
  if (!links) {
    return fail(Error::Io(IoKind::Other,
                          "parse " + table->path_.string() + ": " + links.error().text()));
  }
  table->links_.reserve(links->size());
  for (LinkConfig& l : *links) {
    // The key is copied first because `l` is moved into the value in the same call.
    std::string name = l.name;
    // A later entry with the same name replaces the earlier one.
    table->links_.insert_or_assign(std::move(name), std::move(l));
  }
  return table;
}

std::size_t LinksTable::size() const {
  std::shared_lock lock(mu_);
  return links_.size();
}

std::optional<LinkConfig> LinksTable::find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = links_.find(name);
  if (it == links_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing once the lock is released.
  return it->second;
}

}  // namespace halden
