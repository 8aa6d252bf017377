#include "engine/archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/text_scan.h"
#include "blob/blob.h"
#include "storage/wal.h"

namespace halden::archive {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kSegExt = ".seg";
constexpr const char* kDefaultDirName = "_archive";
constexpr std::string_view kArchiveFolder = "cannot use the archive folder";
constexpr std::string_view kTmpExt = ".seg.tmp";
constexpr std::string_view kReadingSegment = "cannot read the archived segment";
constexpr std::array<std::string_view, 9> kEntryKeys = {
    "segment",        "original",     "start_gsn",    "end_gsn",    "start_wall_clock",
    "end_wall_clock", "record_count", "wal_byte_len", "content_crc"};

// The size of a source's file (following links); an error when its metadata
// cannot be read or it is no regular file. A named pipe, a socket or a
// device is never opened (a named pipe would wait for a writer), nor
// removed as an empty source.
Result<std::uint64_t> size_of(const stdfs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::IoFromErrno());
  if (S_ISDIR(st.st_mode)) return fail(Error::Io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::Io(IoKind::Other, "not a regular file"));
  return static_cast<std::uint64_t>(st.st_size);
}

// The footer of a source's bytes and the records scanned from them.
SegmentFooter footer_of(ByteView bytes, const std::vector<WalRecord>& records) {
  SegmentFooter f;
  for (const WalRecord& r : records) {
    if (r.gsn != 0 && (f.start_gsn == 0 || r.gsn < f.start_gsn)) f.start_gsn = r.gsn;
    f.end_gsn = std::max(f.end_gsn, r.gsn);
    if (r.wall_time_us != 0 && (f.start_wall_clock == 0 || r.wall_time_us < f.start_wall_clock)) {
      f.start_wall_clock = r.wall_time_us;
    }
    f.end_wall_clock = std::max(f.end_wall_clock, r.wall_time_us);
  }
  f.record_count = records.size();
  f.wal_byte_len = bytes.size();
  f.content_crc = crypto::crc32(bytes);
  return f;
}

// The sequence pair of a log file's first frame, read from its first bytes;
// nothing when the file cannot be read or its first frame carries none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> first_stamp(const stdfs::path& path) {
  auto file = fs::open_existing(path, fs::Access::Read, wal::kReadingSealed);
  if (!file || !*file) return std::nullopt;
  std::uint8_t buf[wal::kHeaderBytes + wal::kFrameHeadBytes + 33];
  auto got = (*file)->pread(buf, sizeof buf, 0);
  if (!got) return std::nullopt;
  std::size_t p = 0;
  if (*got >= wal::kHeaderBytes && std::memcmp(buf, wal::kMagic, 4) == 0) p = wal::kHeaderBytes;
  if (*got < p + wal::kFrameHeadBytes + 33) return std::nullopt;
  const std::uint8_t* payload = buf + p + wal::kFrameHeadBytes;
  if ((payload[0] & wal::kPairFlag) == 0) return std::nullopt;
  return std::pair{le::load<std::uint64_t>(payload + 17), le::load<std::uint64_t>(payload + 25)};
}

// A source of the pass: read lazily, scanned once.
class Source {
 public:
  Source(stdfs::path path, std::uint64_t size, const EncryptionKey* key)
      : path_(std::move(path)), size_(size), key_(key) {}

  std::uint64_t size() const noexcept { return size_; }
  const stdfs::path& path() const noexcept { return path_; }

  const Bytes& bytes() const { return bytes_; }
  Result<const SegmentFooter*> footer() {
    if (!footer_) {
      auto read = HALDEN_TRY(fs::read_existing(path_, wal::kReadingSealed));
      if (!read) return fail(fs::file_error(wal::kReadingSealed, path_, Error::Io(ENOENT)));
      bytes_ = std::move(*read);
      const std::vector<WalRecord> records = HALDEN_TRY(Wal::scan_bytes(bytes_, key_));
      footer_ = footer_of(bytes_, records);
    }
    return &*footer_;
  }

  // Whether an archived segment with footer `seg` holds this source's bytes:
  // equal length and CRC, or, when the footer has a sequence range, equal
  // length and the first record's sequence pair (header comment).
  Result<bool> same_as(const SegmentFooter& seg) {
    if (seg.wal_byte_len != size_) return false;
    if (!footer_ && seg.start_gsn != 0) {
      const auto stamp = first_stamp(path_);
      if (stamp) return stamp->first == seg.start_gsn && stamp->second == seg.start_wall_clock;
    }
    const SegmentFooter* mine = HALDEN_TRY(footer());
    return mine->content_crc == seg.content_crc;
  }

 private:
  stdfs::path path_;
  std::uint64_t size_;
  const EncryptionKey* key_;
  Bytes bytes_;
  std::optional<SegmentFooter> footer_;
};

// Writes one segment file durably under `target` in `seg_dir` (through
// "<target>.tmp").
Status write_segment(const stdfs::path& seg_dir, const std::string& target, ByteView bytes,
                     const SegmentFooter& footer) {
  const stdfs::path tmp = seg_dir / (target + ".tmp");
  const Bytes tail = footer.encode();
  // Whatever stands under the temporary name goes first; the new one is made
  // exclusively, never through a link (base/fs.h).
  constexpr std::string_view kWriting = "cannot write the archived segment";
  fs::File file = HALDEN_TRY(fs::create_fresh(tmp, kWriting));
  Status written = file.pwrite_all({bytes, ByteView(tail)}, 0);
  if (written) written = file.fsync();
  if (written) written = file.close();
  if (!written) {
    (void)fs::remove_if_exists(tmp);
    return fail(fs::file_error(kWriting, tmp, std::move(written).error()));
  }
  HALDEN_CHECK(fs::rename(tmp, seg_dir / target));
  // Ignored: the source stays in the database directory, a later pass
  // archives it again should the name be lost.
  (void)fs::sync_dir(seg_dir);
  return {};
}

enum class Outcome { Archived, AlreadyArchived };

// Why a source was not archived: a failure of the source (reported and
// skipped) or of the archive (ends the pass).
struct SourceFailure {
  Error error;
};

// Archives one source, under its own name or a unique one.
Result<std::variant<Outcome, SourceFailure>> archive_source(Source& src,
                                                             const std::string& name,
                                                             const stdfs::path& seg_dir) {
  using Out = std::variant<Outcome, SourceFailure>;
  std::string target = name + std::string(kSegExt);
  std::string base;  // "<name>.<a>-<b>" once the own name is taken
  for (std::uint64_t attempt = 0;; ++attempt) {
    const stdfs::path existing = seg_dir / target;
    auto present = fs::exists(existing);
    if (!present) {
      return Out(SourceFailure{
          fs::file_error(kReadingSegment, existing, std::move(present).error())});
    }
    if (!*present) break;
    // A fault reading the archived segment fails the source for this pass:
    // what the segment holds is unknown, and a second copy of the same
    // records would list their sequence numbers twice.
    auto entry = read_segment_entry(existing);
    if (!entry) return Out(SourceFailure{std::move(entry).error()});
    if (*entry) {
      auto same = src.same_as((*entry)->footer);
      if (!same) return Out(SourceFailure{std::move(same).error()});
      if (*same) return Out(Outcome::AlreadyArchived);
    }
    // Taken by a segment of other content (or a file that is no segment): a
    // unique name with the source's sequence range.
    if (base.empty()) {
      auto footer = src.footer();
      if (!footer) return Out(SourceFailure{std::move(footer).error()});
      base = name + "." + std::to_string((*footer)->start_gsn) + "-" +
             std::to_string((*footer)->end_gsn);
      target = base + std::string(kSegExt);
    } else {
      target = base + "-" + std::to_string(attempt) + std::string(kSegExt);
    }
  }
  auto footer = src.footer();
  if (!footer) return Out(SourceFailure{std::move(footer).error()});
  HALDEN_CHECK(write_segment(seg_dir, target, src.bytes(), **footer));
  return Out(Outcome::Archived);
}

// The manifest of `archive_dir` reads back.
bool manifest_readable(const stdfs::path& archive_dir) {
  auto bytes = fs::read_existing(archive_dir / kManifestName, "cannot read the archive manifest");
  if (!bytes || !*bytes) return false;
  return Manifest::parse(as_chars(**bytes)).has_value();
}

// Number readers of the manifest.
Result<std::uint64_t> u64_of(const Json& v, std::string_view key) {
  if (auto n = v.is_number() ? v.as_u64() : std::nullopt; n) return *n;
  return fail(Error::Json("invalid value for `" + std::string(key) +
                          "`, expected an unsigned 64-bit integer"));
}

Result<std::string> text_of(const Json& v, std::string_view key) {
  if (v.is_string()) return std::string(v.as_string());
  return fail(Error::Json("invalid type: " + std::string(json::kind_name(v)) +
                          ", expected a string for `" + std::string(key) + "`"));
}

// An entry from its nine values in key order.
Result<ManifestEntry> entry_of(const std::array<const Json*, 9>& v) {
  ManifestEntry e;
  e.segment = HALDEN_TRY(text_of(*v[0], kEntryKeys[0]));
  e.original = HALDEN_TRY(text_of(*v[1], kEntryKeys[1]));
  e.footer.start_gsn = HALDEN_TRY(u64_of(*v[2], kEntryKeys[2]));
  e.footer.end_gsn = HALDEN_TRY(u64_of(*v[3], kEntryKeys[3]));
  e.footer.start_wall_clock = HALDEN_TRY(u64_of(*v[4], kEntryKeys[4]));
  e.footer.end_wall_clock = HALDEN_TRY(u64_of(*v[5], kEntryKeys[5]));
  e.footer.record_count = HALDEN_TRY(u64_of(*v[6], kEntryKeys[6]));
  e.footer.wal_byte_len = HALDEN_TRY(u64_of(*v[7], kEntryKeys[7]));
  const std::uint64_t crc = HALDEN_TRY(u64_of(*v[8], kEntryKeys[8]));
  if (crc > 0xFFFFFFFFu) {
    return fail(Error::Json("invalid value for `content_crc`, expected an unsigned 32-bit integer"));
  }
  e.footer.content_crc = static_cast<std::uint32_t>(crc);
  return e;
}

}  // namespace

// ---- footer, entry, manifest ------------------------------------------------------

Bytes SegmentFooter::encode() const {
  Bytes out;
  out.reserve(kFooterBytes);
  le::append<std::uint64_t>(out, start_gsn);
  le::append<std::uint64_t>(out, end_gsn);
  le::append<std::uint64_t>(out, start_wall_clock);
  le::append<std::uint64_t>(out, end_wall_clock);
  le::append<std::uint64_t>(out, record_count);
  le::append<std::uint64_t>(out, wal_byte_len);
  le::append<std::uint32_t>(out, content_crc);
  le::append<std::uint32_t>(out, kFooterMagic);
  return out;
}

std::optional<SegmentFooter> SegmentFooter::decode(ByteView b) {
  if (b.size() != kFooterBytes || le::load<std::uint32_t>(b.data() + 52) != kFooterMagic) {
    return std::nullopt;
  }
  SegmentFooter f;
  f.start_gsn = le::load<std::uint64_t>(b.data());
  f.end_gsn = le::load<std::uint64_t>(b.data() + 8);
  f.start_wall_clock = le::load<std::uint64_t>(b.data() + 16);
  f.end_wall_clock = le::load<std::uint64_t>(b.data() + 24);
  f.record_count = le::load<std::uint64_t>(b.data() + 32);
  f.wal_byte_len = le::load<std::uint64_t>(b.data() + 40);
  f.content_crc = le::load<std::uint32_t>(b.data() + 48);
  return f;
}

Json ManifestEntry::serialize() const {
  return Json(JsonObject{
      {"segment", Json(segment)},
      {"original", Json(original)},
      {"start_gsn", Json(footer.start_gsn)},
      {"end_gsn", Json(footer.end_gsn)},
      {"start_wall_clock", Json(footer.start_wall_clock)},
      {"end_wall_clock", Json(footer.end_wall_clock)},
      {"record_count", Json(footer.record_count)},
      {"wal_byte_len", Json(footer.wal_byte_len)},
      {"content_crc", Json(footer.content_crc)},
  });
}

Result<ManifestEntry> ManifestEntry::from_json(const Json& value) {
  std::array<const Json*, 9> v{};
  if (value.is_array()) {
    if (value.size() != v.size()) {
      return fail(Error::Json("invalid length " + std::to_string(value.size()) +
                              ", expected an entry of 9 values"));
    }
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = value.at(i);
    return entry_of(v);
  }
  if (!value.is_object()) {
    return fail(Error::Json("invalid type: " + std::string(json::kind_name(value)) +
                            ", expected a segment entry"));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = value.get(kEntryKeys[i]);
    if (v[i] == nullptr) {
      return fail(Error::Json("missing field `" + std::string(kEntryKeys[i]) + "`"));
    }
  }
  return entry_of(v);
}

std::string Manifest::to_text() const {
  Json list = Json(JsonArray{});
  for (const ManifestEntry& e : segments) list.push_back(e.serialize());
  return json::write_pretty(Json(JsonObject{
      {"format_version", Json(format_version)},
      {"segments", std::move(list)},
  }));
}

Result<Manifest> Manifest::parse(std::string_view text) {
  std::vector<json::DuplicateKey> duplicates;
  json::ParseOptions options;
  options.duplicates = &duplicates;
  const Json root = HALDEN_TRY(json::parse(text, options));
  HALDEN_CHECK(json::refuse_repeated(duplicates, [](const json::DuplicateKey& d) {
    if (d.object.empty()) return json::is_one_of(d.key, {"format_version", "segments"});
    return json::is_element_of(d.object, "/segments") && json::is_one_of(d.key, kEntryKeys);
  }));
  if (!root.is_object()) {
    return fail(Error::Json("invalid type: " + std::string(json::kind_name(root)) +
                            ", expected a manifest"));
  }
  const Json* version = root.get("format_version");
  if (version == nullptr) return fail(Error::Json("missing field `format_version`"));
  const Json* list = root.get("segments");
  if (list == nullptr) return fail(Error::Json("missing field `segments`"));
  if (!list->is_array()) {
    return fail(Error::Json("invalid type: " + std::string(json::kind_name(*list)) +
                            ", expected a sequence"));
  }
  Manifest m;
  // The version is not examined; it is kept when it reads as a number.
  if (auto n = version->is_number() ? version->as_u64() : std::nullopt; n && *n <= 0xFFFFFFFFu) {
    m.format_version = static_cast<std::uint32_t>(*n);
  }
  for (const Json& e : list->as_array()) m.segments.push_back(HALDEN_TRY(ManifestEntry::from_json(e)));
  return m;
}

// ---- names -------------------------------------------------------------------------

stdfs::path archive_dir_for(const stdfs::path& db_dir) {
  const char* env = std::getenv("HALDEN_ARCHIVE_DIR");
  if (env != nullptr && *env != '\0' && text_scan::valid_utf8(env)) return stdfs::path(env);
  return db_dir / kDefaultDirName;
}

bool is_source_name(std::string_view name) {
  const auto segment = Wal::parse_sealed_segment_name(name);
  return segment && segment->number;
}

std::string original_name(std::string_view segment) {
  if (segment.ends_with(kSegExt)) segment.remove_suffix(kSegExt.size());
  // A unique name's last part is the range "<a>-<b>" or "<a>-<b>-<k>"; a
  // source's last part is a number without "-", so the two never mix.
  const std::size_t dot = segment.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view last = segment.substr(dot + 1);
    if (!last.empty() && last.find('-') != std::string_view::npos &&
        last.find_first_not_of("0123456789-") == std::string_view::npos) {
      segment = segment.substr(0, dot);
    }
  }
  return std::string(segment);
}

// ---- the archive folder --------------------------------------------------------------

namespace {

// Whether the archive folder exists; refuses, naming it, an archive folder
// or "segments" folder that is no folder (and a default archive folder that
// is a link).
Result<bool> check_archive_folders(const stdfs::path& db_dir, const stdfs::path& archive_dir) {
  // The default folder is one the engine makes inside the database
  // directory: a link there would lead the archive's writes outside it.
  const fs::FolderLink link =
      archive_dir == db_dir / kDefaultDirName ? fs::FolderLink::Refuse : fs::FolderLink::Follow;
  if (!HALDEN_TRY(fs::check_folder(archive_dir, kArchiveFolder, link))) return false;
  (void)HALDEN_TRY(fs::check_folder(archive_dir / kSegmentsDir, kArchiveFolder));
  return true;
}

}  // namespace

Status check_archive_dir(const stdfs::path& db_dir) {
  (void)HALDEN_TRY(check_archive_folders(db_dir, archive_dir_for(db_dir)));
  return {};
}

// ---- segment entries and the manifest -------------------------------------------------

Result<std::optional<ManifestEntry>> read_segment_entry(const stdfs::path& path) {
  const std::string name = text_scan::utf8_lossy(path.filename().string());
  if (name.empty() || !name.ends_with(kSegExt)) return std::optional<ManifestEntry>();
  constexpr std::string_view kReading = kReadingSegment;
  auto opened = HALDEN_TRY(fs::open_existing(path, fs::Access::Read, kReading));
  if (!opened) return fail(fs::file_error(kReading, path, Error::Io(ENOENT)));
  const fs::File& file = *opened;
  std::uint8_t buf[kFooterBytes];
  std::uint64_t size = 0;
  Status read = [&]() -> Status {
    size = HALDEN_TRY(file.size());
    if (size < kFooterBytes) return {};
    return file.pread_exact(buf, sizeof buf, size - kFooterBytes);
  }();
  if (!read) return fail(fs::file_error(kReading, path, std::move(read).error()));
  if (size < kFooterBytes) return std::optional<ManifestEntry>();
  const auto footer = SegmentFooter::decode(ByteView(buf, sizeof buf));
  if (!footer) return std::optional<ManifestEntry>();
  return std::optional<ManifestEntry>(ManifestEntry{name, original_name(name), *footer});
}

Status rebuild_manifest(const stdfs::path& archive_dir, const stdfs::path& segments_dir) {
  Manifest manifest;
  if (auto listed = blob::list_dir(segments_dir)) {
    for (const blob::DirEntry& e : *listed) {
      const std::string name = text_scan::utf8_lossy(e.name);
      const std::size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "seg") continue;
      auto entry = HALDEN_TRY(read_segment_entry(segments_dir / e.name));
      if (entry) manifest.segments.push_back(std::move(*entry));
    }
  }
  std::stable_sort(manifest.segments.begin(), manifest.segments.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) {
                     if (a.footer.start_gsn != b.footer.start_gsn) {
                       return a.footer.start_gsn < b.footer.start_gsn;
                     }
                     return a.original < b.original;
                   });
  return fs::write_file_durable(archive_dir / kManifestName, as_bytes(manifest.to_text()));
}

// ---- the pass --------------------------------------------------------------------------

Result<PassCounts> archive_pass(const stdfs::path& db_dir, const stdfs::path& archive_dir,
                                std::shared_ptr<const EncryptionKey> key) {
  const stdfs::path seg_dir = archive_dir / kSegmentsDir;
  if (!HALDEN_TRY(check_archive_folders(db_dir, archive_dir))) {
    HALDEN_CHECK(fs::create_directories(archive_dir));
  }
  HALDEN_CHECK(fs::create_folder(seg_dir, kArchiveFolder));

  if (auto listed = blob::list_dir(seg_dir)) {
    for (const blob::DirEntry& e : *listed) {
      if (e.name.ends_with(kTmpExt)) (void)fs::remove(seg_dir / e.name);
    }
  }

  std::vector<std::string> sources;
  if (auto listed = blob::list_dir(db_dir)) {
    for (const blob::DirEntry& e : *listed) {
      if (!e.is_dir && is_source_name(text_scan::utf8_lossy(e.name))) sources.push_back(e.name);
    }
  }

  PassCounts counts;
  const auto skip = [&](const std::string& name, const Error& error) {
    std::fprintf(stderr, "[archiver] skipping %s: %s\n", name.c_str(), error.to_string().c_str());
    ++counts.skipped;
  };
  // Ends the pass with an archive failure, after listing what it archived.
  const auto end_with = [&](Error error) -> Result<PassCounts> {
    if (counts.archived > 0 || counts.empty_removed > 0) (void)rebuild_manifest(archive_dir, seg_dir);
    return fail(std::move(error));
  };

  for (const std::string& name : sources) {
    const stdfs::path path = db_dir / name;
    const auto size = size_of(path);
    if (!size) {
      skip(name, size.error());
      continue;
    }
    if (*size == 0) {
      (void)fs::remove(path);
      ++counts.empty_removed;
      continue;
    }
    Source src(path, *size, key.get());
    auto outcome = archive_source(src, name, seg_dir);
    if (!outcome) return end_with(std::move(outcome).error());
    if (const auto* failure = std::get_if<SourceFailure>(&*outcome)) {
      skip(name, failure->error);
    } else if (std::get<Outcome>(*outcome) == Outcome::Archived) {
      ++counts.archived;
    } else {
      ++counts.already_archived;
    }
  }

  if (counts.archived > 0 || counts.empty_removed > 0 || !manifest_readable(archive_dir)) {
    HALDEN_CHECK(rebuild_manifest(archive_dir, seg_dir));
  }
  return counts;
}

}  // namespace halden::archive
