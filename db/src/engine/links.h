// The links table: a database-wide list of named links, read from
// "_links.json" in the database directory when the database handle opens.
// The handle keeps the shared table; nothing reads, changes or writes it
// afterwards, so its one effect is that an unreadable file fails the open.
//
// File "_links.json": a JSON array of entries. An entry is an object with the
// string members "name", "url" and "created_at" (all three required, none of
// them given twice; other members are ignored), or an array of exactly those
// three strings in that order. Entries are taken in file order, keyed by name;
// a later entry of the same name replaces the earlier one. "created_at" is
// kept as text, not parsed. The file is only read.
//
// Failures: a missing file is an empty table; a name that holds no regular
// file (a link to a missing file, a named pipe, a device, a folder: read
// through the door of base/fs.h) and any other read error are `Error::Io`
// "cannot read the links table <path>[ (a link to <target>)]: <cause>"; contents that are
// not such an array give `Error::Io` (kind other) "parse <path>: <reader's
// message>", the reader's message naming the expected "struct LinkConfig" for
// an entry of the wrong type.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/shared_mutex.h"

namespace halden {

struct LinkConfig {
  std::string name;
  std::string url;
  std::string created_at;

  friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

class LinksTable {
 public:
  static constexpr const char* kFileName = "_links.json";

  // Reads `db_dir`/_links.json.
  static Result<std::shared_ptr<LinksTable>> open(const std::filesystem::path& db_dir);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::size_t size() const;
  std::optional<LinkConfig> find(const std::string& name) const;

 private:
  LinksTable() = default;

  std::filesystem::path path_;
  mutable WriterPreferringSharedMutex mu_;
  std::unordered_map<std::string, LinkConfig> links_;
};

}  // namespace halden
