// The files of a collection in its data folder, beside its sealed log
// segments and its field index files: one table of their names, of the text
// that begins each error about them, and of what an open does with them. The
// owner of each file reads it with its text, and the checks an open makes
// before its first write (collection/btree_collection_recovery.h) walk the
// same table, so the two never drift apart.
#pragma once

#include <filesystem>
#include <string>

#include "base/fs.h"

namespace halden::collection_files {

// Which record stores use the file.
enum class Modes : std::uint8_t { Both, Memory, DiskFirst };

struct FileKind {
  const char* suffix;  // after the collection's name
  const char* doing;   // begins every error about the file
  // Read only, or written in place, by the open.
  fs::Access access;
  // Rewritten whole through "<file>.tmp" (fs.h, the durable writer) by an
  // open's recovery, so a stale temporary there must be removable.
  bool rewritten_whole;
  Modes modes;
};

inline constexpr FileKind kAccount{".acct", "cannot read the store account", fs::Access::Read,
                                   true, Modes::Both};
inline constexpr FileKind kSettings{".bopts", "cannot read the store settings", fs::Access::Read,
                                    false, Modes::Both};
inline constexpr FileKind kSnapshot{".btree", "cannot read the snapshot", fs::Access::Read, true,
                                    Modes::Memory};
inline constexpr FileKind kRecordFile{".bdat", "cannot read the record file", fs::Access::Write,
                                      false, Modes::DiskFirst};
inline constexpr FileKind kLocations{".bloc", "cannot read the saved location map",
                                     fs::Access::Read, true, Modes::DiskFirst};
inline constexpr FileKind kSegmentMark{".segmark", "cannot read the segment mark",
                                       fs::Access::Read, true, Modes::Both};
inline constexpr FileKind kIndexDefinitions{".idx", "cannot read the index definitions",
                                            fs::Access::Read, false, Modes::Both};
inline constexpr FileKind kIndexCopy{".idx.copy", "cannot read the copy of the index definitions",
                                     fs::Access::Read, false, Modes::Both};
inline constexpr FileKind kFieldIndexCache{".fidx", "cannot read the field index cache",
                                           fs::Access::Read, false, Modes::Both};
inline constexpr FileKind kCompositeIndexCache{".cidx", "cannot read the composite index cache",
                                               fs::Access::Read, false, Modes::Both};
inline constexpr FileKind kLog{".wal", "cannot read the write-ahead log", fs::Access::Write,
                               false, Modes::Both};
inline constexpr FileKind kLocks{".worm", "cannot read the write-once lock file",
                                 fs::Access::Read, false, Modes::Both};

// Every file above, in the order an open judges them: first those that
// decide what else it reads (the mode, the index definitions, the segments
// the store holds), then the rest.
inline constexpr const FileKind* kAll[] = {
    &kSettings,         &kIndexDefinitions,    &kIndexCopy, &kSegmentMark,
    &kAccount,          &kSnapshot,            &kLocations, &kFieldIndexCache,
    &kCompositeIndexCache, &kLog,              &kRecordFile, &kLocks,
};

// Whether a store of the mode uses the file.
inline bool used_by(const FileKind& f, bool disk_first) {
  return f.modes == Modes::Both || (f.modes == Modes::DiskFirst) == disk_first;
}

// The file's path for the collection `name` in `directory`.
inline std::filesystem::path path_of(const std::filesystem::path& directory,
                                     const std::string& name, const FileKind& f) {
  return directory / (name + f.suffix);
}

}  // namespace halden::collection_files
