// The archive of sealed write-ahead-log segments.
//
// With point-in-time archiving on, every collection's log is sealed into
// numbered segments ("<collection>.wal.<n>") whose records carry global
// sequence numbers and wall-clock times (pitr.h). At shutdown the database
// handle seals every active log and runs `archive_pass`, which copies each
// sealed segment of the database directory into the archive once, with a
// footer that summarises it, and keeps a manifest of everything archived. A
// later point-in-time restore works from the archive; this system only writes
// it. Nothing else calls the pass, and it takes no lock.
//
// ---- The archive directory (`archive_dir_for`) ----------------------------------
// HALDEN_ARCHIVE_DIR when set to a non-empty text (used unchanged; a relative
// path is relative to the working directory), else "_archive" in the database
// directory. It holds:
//   segments/<source>.seg        one archived segment: the source's bytes, then
//                                the 56-byte footer
//   segments/<source>.<a>-<b>.seg    the same for a source whose name was
//   segments/<source>.<a>-<b>-<k>.seg  already taken by another segment
//                                (a, b its sequence-number range; k = 1, 2, ...)
//   segments/*.seg.tmp           a segment being written (removed by every pass)
//   manifest.json(.tmp)          the manifest (being written)
// Sources are the files directly in the database directory whose name,
// read as text (invalid UTF-8 replaced by U+FFFD), splits at its last point
// into a part ending in ".wal" and an unsigned 64-bit decimal (optional "+",
// digits, no overflow): "orders.wal.3", "orders.wal.+3". Active logs are not
// sources.
//
// ---- Segment footer: the last 56 bytes, integers little-endian ----------------------
//    0  8  start_gsn         smallest non-zero sequence number of the records (0: none)
//    8  8  end_gsn           largest sequence number (0: none)
//   16  8  start_wall_clock  smallest non-zero wall-clock time, microseconds (0: none)
//   24  8  end_wall_clock    largest wall-clock time (0: none)
//   32  8  record_count      the records the log scan returned
//   40  8  wal_byte_len      the size of the copied source (everything before the footer)
//   48  4  content_crc       CRC-32 (IEEE) of the copied bytes
//   52  4  magic             "HLAS" as a little-endian u32: the bytes "SALH"
//
// ---- Manifest "manifest.json" --------------------------------------------------------
// {"format_version": 1, "segments": [entry, ...]} written pretty (two spaces per
// level, ": " after keys, no newline at the end); each entry has, in order,
// "segment", "original", "start_gsn", "end_gsn", "start_wall_clock",
// "end_wall_clock", "record_count", "wal_byte_len", "content_crc". Read back
// with both manifest keys and all nine entry keys required, each at most once,
// other keys ignored; an entry may also be an array of the nine values in
// key order. Entries are sorted by start_gsn, then by original in byte order,
// keeping the listing order of equal ones. The manifest lists exactly the
// segments with a valid footer present at its last rebuild; it is rebuilt
// when a pass archived or removed something, or found it missing or
// unreadable.
//
// ---- Decisions where the behaviour was open, and mended faults -----------------------
// - A source whose archived name is taken by a segment of different content
//   (size or CRC differ: a collection dropped and created again restarts its
//   segment numbers, two databases share one archive) is archived under a
//   unique name carrying its sequence-number range ("<source>.<a>-<b>.seg",
//   then "-1", "-2", ...). Its manifest entry's "original" is the source's name.
//   A taken name counts as already archived only when its footer's length and
//   CRC are those of the source. To avoid reading every source at every
//   shutdown, a segment whose length matches and whose first record's
//   sequence number and wall-clock time equal the footer's start pair is
//   taken as the same segment without computing the CRC: a sequence number
//   is never handed out twice in one database, and the microsecond clock
//   tells databases apart. Sources without sequence numbers are compared by
//   CRC. A taken name whose file is no segment (too short, no footer) is
//   passed over for a unique name; one that cannot be read (a read fault,
//   no regular file) fails the source for this pass, as below: what it holds
//   is unknown, and a second copy would list its sequence numbers twice.
// - With archiving on, a recovering open seals the log it replayed into a
//   segment rather than emptying it, so the records of a session that was
//   killed reach the archive at the next pass.
// - A source that cannot be read, opened or scanned (its metadata, its
//   bytes, a log of an unsupported version), or that is no regular file once
//   links are followed (a link to a missing file, a folder, a named pipe, a
//   socket or a device, which is never opened nor removed as empty), is
//   reported on standard error as
//   "[archiver] skipping <source>: <error>" and skipped; the pass goes on with
//   the others and rebuilds the manifest whenever anything was archived or
//   removed. Failures of the archive itself (the segments directory, writing a
//   segment) end the pass with `Error::Io`, after rebuilding the manifest
//   when this pass archived something.
// - Sources are scanned from the bytes read (`Wal::scan_bytes`), not opened
//   as logs: opening would create, cut or set aside a damaged sealed segment
//   in the database directory.
// - Every file of the archive and every source is opened through the door of
//   base/fs.h: sources are read through a link to a regular file (and
//   skipped, named, when they are anything else); a segment's temporary file
//   is made after removing whatever stands under its name, exclusively and
//   never through a link. The default "_archive" and its "segments" must be
//   real folders (`check_archive_dir`); the pass refuses, naming it, one that
//   is not.
// - The manifest is written with the durable writer (temporary file, flush,
//   rename, directory flush); a failed directory flush fails the rebuild.
//   A segment's directory flush failure is ignored: its source stays in the
//   database directory and a later pass archives it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace halden::archive {

inline constexpr std::size_t kFooterBytes = 56;
// "HLAS" as a four-character code; written little-endian it reads "SALH".
inline constexpr std::uint32_t kFooterMagic = 0x484C4153;
inline constexpr const char* kSegmentsDir = "segments";
inline constexpr const char* kManifestName = "manifest.json";
inline constexpr std::uint32_t kManifestVersion = 1;

struct SegmentFooter {
  std::uint64_t start_gsn = 0;
  std::uint64_t end_gsn = 0;
  std::uint64_t start_wall_clock = 0;
  std::uint64_t end_wall_clock = 0;
  std::uint64_t record_count = 0;
  std::uint64_t wal_byte_len = 0;
  std::uint32_t content_crc = 0;

  Bytes encode() const;
  // Nothing when the bytes (exactly 56) do not end with the magic.
  static std::optional<SegmentFooter> decode(ByteView bytes);
  friend bool operator==(const SegmentFooter&, const SegmentFooter&) = default;
};

struct ManifestEntry {
  std::string segment;
  std::string original;
  SegmentFooter footer;

  Json serialize() const;
  // The object form or the array form (see the header comment).
  static Result<ManifestEntry> from_json(const Json& value);
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::uint32_t format_version = kManifestVersion;
  std::vector<ManifestEntry> segments;

  std::string to_text() const;
  static Result<Manifest> parse(std::string_view text);
};

// What a pass did. `skipped` counts the sources reported and passed over.
struct PassCounts {
  std::uint64_t archived = 0;
  std::uint64_t already_archived = 0;
  std::uint64_t empty_removed = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const PassCounts&, const PassCounts&) = default;
};

// The archive directory of a database (see the header comment).
std::filesystem::path archive_dir_for(const std::filesystem::path& db_dir);

// Refuses, naming it, an archive directory of `db_dir` (`archive_dir_for`)
// that is no folder: a file, a named pipe, a socket, a device, a link to
// nothing, or a link at all where it is the default "_archive", which the
// engine makes inside the database directory ("cannot use the archive folder
// <path>[ (a link to <target>)]: <cause>"), and the same of its "segments".
// A missing one is fine: the first pass makes it. Reads nothing else and
// writes nothing: the database's open calls it before its first write, so
// that no close's pass is left to fail.
Status check_archive_dir(const std::filesystem::path& db_dir);

// Whether a file name of the database directory names a sealed segment.
bool is_source_name(std::string_view file_name);

// The name a segment file was archived from: the name without ".seg" and
// without the range part of a unique name ("a.wal.3.10-20.seg" gives
// "a.wal.3").
std::string original_name(std::string_view segment_name);

// Copies every sealed segment not archived yet, removes empty sources and
// rebuilds the manifest when needed (see the header comment).
Result<PassCounts> archive_pass(const std::filesystem::path& db_dir,
                                const std::filesystem::path& archive_dir,
                                std::shared_ptr<const EncryptionKey> key);

// Lists the valid segments of `segments_dir` and rewrites "manifest.json" of
// `archive_dir` from them.
Status rebuild_manifest(const std::filesystem::path& archive_dir,
                        const std::filesystem::path& segments_dir);

// The manifest entry of one archived segment file; nothing when its name does
// not end in ".seg", or it is shorter than the footer, or lacks the magic.
// Opening or reading it fails with `Error::Io`.
Result<std::optional<ManifestEntry>> read_segment_entry(const std::filesystem::path& path);

}  // namespace halden::archive
