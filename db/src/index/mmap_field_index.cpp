/*
 * Implements a memory-mapped field index file ("HLFI"): a header holding the field name and
 * counts, a fixed-size entry table ordered by value, a packed string table, and an id section of
 * ascending u64 runs. ImageWriter builds that image from whole entries or from an ordered walk of
 * (value, id) pairs, and MmapFieldIndex::open maps it and checks its bounds in parse. find_damage
 * does a full consistency check against the collection's records. Lookups binary-search the mapped
 * table and combine it with an in-memory overlay of inserted ids and tombstones of removed ones.
 * persist writes the merged view, remaps it, and then clears both.
 */
#include "index/mmap_field_index.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fs.h"
#include "base/text_scan.h"

namespace halden {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// In `find_damage`: a disagreement of an entry as a whole, not of one id.
constexpr std::uint64_t kWholeEntry = kU64Max;

}  // namespace

// ---------------------------------------------------------------------------
// File format
// ---------------------------------------------------------------------------

namespace mmap_field_index {

namespace {

// Builds a file image in two passes over the entries: `count` each entry
// (sizes), then `entry` each again followed by `id` for each of its ids.
class ImageWriter {
 public:
  // First pass: adds one entry's text bytes and id count to the totals. A text is refused above
  // u32 max because the entry's length field is a u32.
  Status count(const IndexValue& v, std::uint64_t ids) {
    if (v.is_string()) {
      if (v.as_string().size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(Error::Io(IoKind::Other, "fidx v2 text value longer than 4294967295 bytes"));
      }
      strings_ += v.as_string().size();
    }
    total_ += ids;
    ++entries_;
    return {};
  }

  // Must follow every count call, since the section offsets come from the totals. Example: 2
  // entries with 5 text bytes and 3 ids give string_table = at_ + 2*kEntryBytes, id_section =
  // string_table + 5, and an image of id_section + 24 bytes.
  Status start(std::string_view field, bool unique) {
    // The field length is stored as a u16.
    if (field.size() > kMaxFieldPathBytes) {
      return fail(Error::Io(IoKind::Other, "fidx v2 field path longer than 65535 bytes"));
    }
    if (auto bad = text_scan::utf8_error_offset(field)) {
      return fail(utf8_error("fidx v2 field name", *bad));
    }
    const std::uint64_t n = field.size();
    at_ = kFixedHeaderBytes + n;
    string_table_ = at_ + kEntryBytes * entries_;
    id_section_ = string_table_ + strings_;
    // The buffer is sized exactly and zero-filled; entry and id calls stay inside it only if they
    // match the counted totals.
    out_.resize(id_section_ + 8 * total_);
    std::uint8_t* p = out_.data();
    std::memcpy(p, "HLFI", 4);
    le::store<std::uint32_t>(p + 4, kVersion);
    // Bit 0 of the flags word is the unique flag, which parse reads back from byte 8.
    le::store<std::uint32_t>(p + 8, unique ? 1u : 0u);
    le::store<std::uint16_t>(p + 12, static_cast<std::uint16_t>(n));
    if (n) std::memcpy(p + 14, field.data(), n);
    // The fixed fields end at 30 + n: entry count at 14 + n and total ids at 22 + n.
    le::store<std::uint64_t>(p + 14 + n, entries_);
    le::store<std::uint64_t>(p + 22 + n, total_);
    return {};
  }

  // Second pass: writes one entry of tag, payload, text length, id offset (bytes from the start of
  // the id section) and id count. Exactly `ids` id calls must follow before the next entry,
  // because the offset recorded here is where those ids land.
  void entry(const IndexValue& v, std::uint64_t ids) {
    std::uint8_t* p = out_.data();
    std::uint8_t* e = p + at_;
    e[0] = v.tag();
    std::uint64_t payload = 0;
    std::uint32_t len = 0;
    switch (v.kind()) {
      case IndexValue::Kind::Null: break;
      case IndexValue::Kind::Bool: payload = v.as_bool() ? 1 : 0; break;
      case IndexValue::Kind::Int: payload = static_cast<std::uint64_t>(v.as_int()); break;
      // bit_cast keeps the exact bits of the double, including its sign and NaN payloads.
      case IndexValue::Kind::Float: payload = std::bit_cast<std::uint64_t>(v.as_float()); break;
      case IndexValue::Kind::Date: payload = static_cast<std::uint64_t>(v.as_date()); break;
      case IndexValue::Kind::String: {
        const std::string& s = v.as_string();
        payload = str_off_;
        len = static_cast<std::uint32_t>(s.size());
        // Texts are laid out back to back in entry order, so each text's offset equals the sum of
        // the lengths before it, which find_damage checks.
        if (!s.empty()) std::memcpy(p + string_table_ + str_off_, s.data(), s.size());
        str_off_ += s.size();
        break;
      }
    }
    le::store<std::uint64_t>(e + 1, payload);
    le::store<std::uint32_t>(e + 9, len);
    le::store<std::uint64_t>(e + 13, id_off_);
    le::store<std::uint32_t>(e + 21, static_cast<std::uint32_t>(ids));
    at_ += kEntryBytes;
  }

  // Ids are written one after another, so a run's ids follow the order of the calls.
  void id(std::uint64_t id) {
    le::store<std::uint64_t>(out_.data() + id_section_ + id_off_, id);
    id_off_ += 8;
  }

  // Moves the buffer out, leaving the writer spent.
  Bytes finish() { return std::move(out_); }

 private:
  std::uint64_t entries_ = 0;
  std::uint64_t strings_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t at_ = 0;            // the next entry's position
  std::uint64_t string_table_ = 0;
  std::uint64_t id_section_ = 0;
  std::uint64_t str_off_ = 0;       // within the string table
  std::uint64_t id_off_ = 0;        // bytes within the id section
  Bytes out_;
};

}  // namespace

// Makes both passes over the entries; the id callback returns true so that every id is visited.
Result<Bytes> encode_fidx_v2(std::string_view field, bool unique, const IndexEntries& entries) {
  ImageWriter w;
  for (const auto& [v, ids] : entries) HALDEN_CHECK(w.count(v, ids.size()));
  HALDEN_CHECK(w.start(field, unique));
  for (const auto& [v, ids] : entries) {
    w.entry(v, ids.size());
    ids.for_each([&](std::uint64_t id) {
      w.id(id);
      return true;
    });
  }
  return w.finish();
}

// Calls walk twice, and both calls must yield the same pairs. Pass 1 needs strictly ascending
// (value, id) pairs and groups them into entries. Example: (a,1),(a,3),(b,2) gives sizes [2,1]; a
// is counted when b starts and b after the walk. A failed count lives in `counted` because the
// callback cannot return it.
Result<Bytes> encode_fidx_v2_sorted(std::string_view field, bool unique, PairWalk walk) {
  // Pass 1: the ids of each entry, checking the order.
  ImageWriter w;
  std::vector<std::uint64_t> sizes;
  std::optional<IndexValue> prev;
  std::uint64_t prev_id = 0;
  bool in_order = true;
  Status counted;
  walk([&](const IndexValue& value, std::uint64_t id) {
    if (!in_order || !counted) return;
    // The first pair gets c = -1, so it always opens an entry.
    const int c = prev ? index::key_order(*prev, value) : -1;
    // The same value with an id that is not larger is refused too, which rules out duplicate
    // pairs.
    if (c > 0 || (c == 0 && prev_id >= id)) {
      in_order = false;
      return;
    }
    if (c != 0) {
      // The previous entry is counted only once its value ends.
      if (prev) counted = w.count(*prev, sizes.back());
      prev = value;
      sizes.push_back(0);
    }
    ++sizes.back();
    prev_id = id;
  });
  if (!in_order) return fail(Error::InvalidData("fidx v2 pairs out of order"));
  HALDEN_CHECK(counted);
  // The last group has no later value to close it, so it is counted here.
  if (prev) HALDEN_CHECK(w.count(*prev, sizes.back()));
  HALDEN_CHECK(w.start(field, unique));
  // Pass 2: an entry at the first pair of each value, then every id.
  std::size_t entry = 0;
  std::uint64_t left = 0;  // ids of the current entry still to come
  // Pass 2: left reaching 0 marks the first pair of the next value, whose size came from pass 1.
  walk([&](const IndexValue& value, std::uint64_t id) {
    if (left == 0) {
      left = sizes[entry++];
      w.entry(value, left);
    }
    w.id(id);
    --left;
  });
  return w.finish();
}

Status write_fidx_v2(const std::filesystem::path& path, std::string_view field, bool unique,
                     const IndexEntries& entries) {
  Bytes image = HALDEN_TRY(encode_fidx_v2(field, unique, entries));
  return fs::write_file_durable(path, image);
}

Status write_fidx_v2_sorted(const std::filesystem::path& path, std::string_view field,
                            bool unique, PairWalk walk) {
  Bytes image = HALDEN_TRY(encode_fidx_v2_sorted(field, unique, walk));
  return fs::write_file_durable(path, image);
}

// The field becomes part of a file name in index_file_path, hence the refusal of empty names, path
// separators and NUL.
Status check_field_path(std::string_view field) {
  auto refuse = [&](const char* why) {
    return fail(Error::InvalidQuery("invalid index field path '" + std::string(field) +
                                    "': " + why));
  };
  if (field.empty()) return refuse("it is empty");
  if (field.find('/') != std::string_view::npos) return refuse("it contains '/'");
  if (field.find('\\') != std::string_view::npos) return refuse("it contains '\\'");
  if (field.find('\0') != std::string_view::npos) return refuse("it contains NUL");
  return {};
}

// Builds "<collection>.<field>.mfidx" inside dir once the field passes check_field_path.
Result<std::filesystem::path> index_file_path(const std::filesystem::path& dir,
                                              std::string_view collection,
                                              std::string_view field) {
  HALDEN_CHECK(check_field_path(field));
  std::string name(collection);
  name += '.';
  name += field;
  name += ".mfidx";
  return dir / name;
}

// Lists every other (collection, field) split of "<collection>.<field>" at a dot; each split names
// the same file. Example: "a" and "b.c" join to "a.b.c"; the dot at k = 1 is the real split and is
// skipped, and k = 3 yields ("a.b", "c"). Starting at 1 and stopping before the last character
// keeps both parts non-empty.
std::vector<std::pair<std::string, std::string>> same_file_name_pairs(std::string_view collection,
                                                                      std::string_view field) {
  std::string joined(collection);
  joined += '.';
  joined += field;
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t k = 1; k + 1 < joined.size(); ++k) {
    if (joined[k] != '.' || k == collection.size()) continue;
    out.emplace_back(joined.substr(0, k), joined.substr(k + 1));
  }
  return out;
}

}  // namespace mmap_field_index

// ---------------------------------------------------------------------------
// Opening and checking a file
// ---------------------------------------------------------------------------

struct MmapFieldIndex::Parsed {
  // The mapping travels with its header so that the views into it stay valid.
  std::shared_ptr<const MemoryMap> map;
  FidxHeader header;
  std::string field;
  bool unique = false;
};

// Validates the header and sizes the entry table and string table, all without overflow, and
// returns the layout. Texts, runs and the id section are checked when read or by find_damage.
Result<MmapFieldIndex::Parsed> MmapFieldIndex::parse(std::shared_ptr<const MemoryMap> map) {
  using namespace mmap_field_index;
  const ByteView b = map->bytes();
  const std::uint64_t size = b.size();
  // With an empty field name the fixed fields take 30 bytes, so anything shorter cannot be a file.
  if (size <= 29) return fail(Error::InvalidData("fidx v2 file too small"));
  if (std::memcmp(b.data(), "HLFI", 4) != 0) {
    return fail(Error::InvalidData("bad magic in fidx v2"));
  }
  const std::uint32_t version = le::load<std::uint32_t>(b.data() + 4);
  if (version != kVersion) {
    return fail(Error::InvalidData("unsupported fidx version " + std::to_string(version)));
  }
  const std::uint64_t n = le::load<std::uint16_t>(b.data() + 12);
  if (size < kFixedHeaderBytes + n) return fail(Error::InvalidData("fidx v2 truncated field name"));
  std::string_view field = as_chars(b.subspan(14, n));
  if (auto bad = text_scan::utf8_error_offset(field)) {
    return fail(utf8_error("fidx v2 field name", *bad));
  }
  const std::uint64_t count = le::load<std::uint64_t>(b.data() + 14 + n);
  const std::uint64_t total = le::load<std::uint64_t>(b.data() + 22 + n);
  // Guards the multiplication below: count * kEntryBytes must fit in 64 bits.
  if (count > kU64Max / kEntryBytes) {
    return fail(Error::InvalidData("fidx v2 entry count overflow"));
  }
  const std::uint64_t entry_table = kFixedHeaderBytes + n;
  const std::uint64_t table_bytes = count * kEntryBytes;
  // Written as a subtraction so that a huge count cannot wrap past the size check.
  if (table_bytes > kU64Max - entry_table || entry_table + table_bytes > size) {
    return fail(Error::InvalidData("fidx v2 truncated entry table"));
  }
  const std::uint64_t entry_end = entry_table + table_bytes;
  // The entry table is read whole just below.
  map->populate(entry_table, table_bytes);
  std::uint64_t strings = 0;
  // The string table's size is the furthest end of any text, not the sum of their lengths.
  // Example: texts at (0,3) and (3,2) give 5. Whether the texts are packed is left to find_damage.
  for (std::uint64_t at = entry_table; at < entry_end; at += kEntryBytes) {
    if (b[at] != static_cast<std::uint8_t>(IndexValue::Kind::String)) continue;
    const std::uint64_t off = le::load<std::uint64_t>(b.data() + at + 1);
    const std::uint64_t len = le::load<std::uint32_t>(b.data() + at + 9);
    // An offset near 2^64 plus its length would wrap; it is refused.
    if (off > kU64Max - len) return fail(Error::InvalidData("fidx v2 string range overflow"));
    strings = std::max(strings, off + len);
  }
  if (strings > kU64Max - entry_end || entry_end + strings > size) {
    return fail(Error::InvalidData("fidx v2 truncated string table"));
  }
  Parsed p;
  // The id section starts right after the string table. Its length against the file size is
  // compared in find_damage, and entry_run checks each run against the mapping.
  p.header = FidxHeader{entry_table, entry_end, entry_end + strings, count, total};
  p.field = std::string(field);
  p.unique = (b[8] & 1) != 0;
  p.map = std::move(map);
  return p;
}

namespace {

// The whole index file at `path`, mapped through the file layer's door.
Result<std::shared_ptr<const MemoryMap>> map_index_file(const std::filesystem::path& path) {
  using mmap_field_index::kReadingFile;
  // map_existing answers an empty optional for an absent file, which is turned into an ENOENT
  // error naming the path.
  auto map = HALDEN_TRY(MemoryMap::map_existing(path, kReadingFile));
  if (!map) return fail(fs::file_error(kReadingFile, path, Error::Io(ENOENT)));
  return std::move(*map);
}

}  // namespace

// The new index starts with an empty overlay and no tombstones, so it answers exactly what the
// file holds.
Result<MmapFieldIndex> MmapFieldIndex::open(const std::filesystem::path& path) {
  auto map = HALDEN_TRY(map_index_file(path));
  Parsed p = HALDEN_TRY(parse(std::move(map)));
  MmapFieldIndex idx;
  idx.mapping_ = std::move(p.map);
  idx.header_ = p.header;
  idx.path_ = path;
  idx.field_ = std::move(p.field);
  idx.unique_ = p.unique;
  return idx;
}

// Returns a description of the first disagreement in file order, or nothing. It checks the field
// and unique flag, each entry's layout, order and ids, then the whole file. A spread of up to 256
// ids is checked against their records, and a failing record check wins only if it stands before
// the structural disagreement.
std::optional<std::string> MmapFieldIndex::find_damage(const Expected& expected) const {
  using mmap_field_index::kEntryBytes;
  // Without a mapped base there is nothing to check.
  if (!has_base()) return std::nullopt;
  if (field_ != expected.field) {
    return "it indexes the field '" + field_ + "', not '" + std::string(expected.field) + "'";
  }
  if (unique_ != expected.unique) {
    return std::string("its unique flag is ") + (unique_ ? "set" : "not set");
  }
  const FidxHeader& h = *header_;
  const ByteView b = map_bytes();
  // The walk reads every byte: all of it is mapped in one call.
  mapping_->populate(0, b.size());
  // Ids seen so far: a bitmap over [0, next id) when that is no larger than
  // the file, else a list sorted at the end.
  const bool dense = expected.next_id <= 8 * b.size() + 65536;
  std::vector<std::uint64_t> seen(dense ? expected.next_id / 64 + 1 : 0);
  std::vector<std::uint64_t> sparse;
  // Every step-th id (counting from the first) is checked against its record.
  constexpr std::uint64_t kSpotChecks = 256;
  // Example: 10,000 ids give step 39, so the spots sit at positions 0, 39, 78 and on, capped at
  // 256.
  const std::uint64_t step = std::max<std::uint64_t>(1, h.total_ids / kSpotChecks);
  std::uint64_t next_spot = 0;  // the position of the next id to check
  {
    // The records of the ids the walk will check (those at the spread's
    // positions in a file as written) are asked for now, so that the device
    // reads them while the walk goes on.
    std::vector<std::uint64_t> ahead;
    // The positions are read as if the file were well formed. The covers check stops at the end of
    // the mapping, and the hints only speed up the later holds calls.
    for (std::uint64_t at = 0; at < h.total_ids && ahead.size() < kSpotChecks; at += step) {
      if (!mapping_->covers(h.id_section + 8 * at, 8)) break;
      ahead.push_back(le::load<std::uint64_t>(b.data() + h.id_section + 8 * at));
    }
    expected.prefetch(ahead);
  }

  // Where a disagreement stands in file order: its entry, and the position
  // of its id within the entry's run (kWholeEntry: the entry itself, which is
  // looked at before its ids; past every entry: the checks of the whole).
  struct Place {
    std::uint64_t entry = ~std::uint64_t{0};
    std::uint64_t id_at = kWholeEntry;
    // An id's record check comes after every other check of that id.
    bool before(const Place& other) const {
      // Same entry: an id place stands before another id place only at a smaller position. Nothing
      // in an entry stands before that entry's whole-entry check. A spot at the same id as the
      // disagreement does not stand before it.
      if (entry != other.entry) return entry < other.entry;
      return other.id_at != kWholeEntry && id_at < other.id_at;
    }
  };
  // The spread of ids checked against their records, after the walk.
  struct Spot {
    Place place;
    std::uint64_t id;
    IndexValue value;
  };
  std::vector<Spot> spots;
  std::optional<std::string> found;
  Place found_at;

  std::uint64_t strings = 0;  // bytes of text so far
  std::uint64_t ids = 0;      // ids so far
  // The previous entry's value: a text as it lies in the file, else built.
  bool prev_is_text = false;
  std::string_view prev_text;
  std::optional<IndexValue> prev;
  // The walk stops at the first disagreement, recorded by `at`.
  for (std::uint64_t i = 0; i < h.entry_count && !found; ++i) {
    const auto at = [&](const std::string& what, std::uint64_t id_at = kWholeEntry) {
      found = "entry " + std::to_string(i) + " " + what;
      found_at = Place{i, id_at};
    };
    const std::uint8_t* e = b.data() + h.entry_table + i * kEntryBytes;
    const auto kind = static_cast<IndexValue::Kind>(e[0]);
    const std::uint64_t payload = le::load<std::uint64_t>(e + 1);
    const std::uint32_t len = le::load<std::uint32_t>(e + 9);
    const std::uint64_t offset = le::load<std::uint64_t>(e + 13);
    const std::uint32_t count = le::load<std::uint32_t>(e + 21);
    // The tag is checked before any other use of kind, because a cast of an unknown tag names no
    // Kind.
    if (e[0] > static_cast<std::uint8_t>(IndexValue::Kind::String)) {
      at("has an unknown kind");
      break;
    }
    if (kind == IndexValue::Kind::String) {
      // A text's offset must equal the text bytes of the entries before it, so texts are packed in
      // entry order.
      if (payload != strings) {
        at("has its text out of place");
        break;
      }
      strings += len;
    } else if (len != 0 || (kind == IndexValue::Kind::Null && payload != 0) ||
               (kind == IndexValue::Kind::Bool && payload > 1)) {
      at("is malformed");
      break;
    }
    // Runs must be non-empty and contiguous in entry order: entry i's ids start 8 bytes times the
    // ids before it.
    if (count == 0 || offset != 8 * ids) {
      at("has its ids out of place");
      break;
    }
    if (unique_ && count != 1) {
      at("holds more than one id of a unique index");
      break;
    }
    ids += count;
    // entry_run answers an empty Run when the ids would lie outside the mapping; any count other
    // than the entry's own shows that.
    const Run run = entry_run(i);
    if (run.count != count) {
      at("has ids outside the file");
      break;
    }
    // A text is compared with the text before it as it lies in the file
    // (texts are ordered by their bytes); a value is built only where a
    // comparison across kinds, or a record check, needs one.
    if (!entry_decodable(i)) {
      at("cannot be read");
      break;
    }
    std::optional<IndexValue> v;
    std::string_view text;
    if (kind == IndexValue::Kind::String) {
      // The text is a view into the mapping; no value is built for it.
      text = as_chars(b.subspan(h.string_table + payload, len));
    } else {
      v = mmap_entry_value(i);
    }
    if (i > 0) {
      // Two texts are compared bytewise through string_view; otherwise both sides become
      // IndexValues for key_order. Equal values fail too, since each value may have only one
      // entry.
      const bool ordered =
          prev_is_text && !v ? prev_text < text
                             : index::key_order(prev_is_text ? IndexValue::string(prev_text) : *prev,
                                                v ? *v : IndexValue::string(text)) < 0;
      if (!ordered) {
        at("is out of order");
        break;
      }
    }
    std::uint64_t last = 0;
    const std::uint64_t first = ids - count;  // the position of the run's first id
    const std::uint8_t* run_bytes = b.data() + run.offset;
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t id = le::load<std::uint64_t>(run_bytes + 8ull * k);
      // Ids must rise strictly within the run, and last starts at 0, so id 0 is refused as well as
      // any id at or past next_id.
      if (id <= last || id >= expected.next_id) {
        at("holds the id " + std::to_string(id) + " out of order or out of range", k);
        break;
      }
      last = id;
      if (dense) {
        // The bitmap catches an id listed under two entries; in sparse mode the sort after the
        // walk does.
        const std::uint64_t bit = std::uint64_t{1} << (id % 64);
        if ((seen[id / 64] & bit) != 0) {
          at("holds the id " + std::to_string(id) + " held before", k);
          break;
        }
        seen[id / 64] |= bit;
      } else {
        sparse.push_back(id);
      }
      // Spots are chosen by global position across runs, matching the positions prefetched
      // earlier.
      if (first + k == next_spot && spots.size() < kSpotChecks) {
        spots.push_back(Spot{Place{i, k}, id, v ? *v : IndexValue::string(text)});
        next_spot += step;
      }
    }
    prev_is_text = !v;
    prev_text = text;
    prev = std::move(v);
  }
  if (!found) {
    // The checks of the whole file, once every entry passed.
    found_at = Place{h.entry_count, kWholeEntry};
    // parse set the id section right after the furthest text, so this equality holds only when the
    // texts are packed with no gap.
    if (h.string_table + strings != h.id_section) {
      found = "its text table is out of size";
    } else if (ids != h.total_ids) {
      found = "its header counts " + std::to_string(h.total_ids) + " ids, its entries " +
              std::to_string(ids);
    } else if (b.size() != h.id_section + 8 * ids) {
      found = "it has " + std::to_string(b.size()) + " bytes, its header gives " +
              std::to_string(h.id_section + 8 * ids);
    } else if (ids > expected.records) {
      found = "it lists " + std::to_string(ids) + " ids for " + std::to_string(expected.records) +
              " records";
    } else {
      // The sparse list is searched for duplicates only when every other check passed; in dense
      // mode it is empty.
      std::sort(sparse.begin(), sparse.end());
      if (auto twice = std::adjacent_find(sparse.begin(), sparse.end()); twice != sparse.end()) {
        found = "it holds the id " + std::to_string(*twice) + " twice";
      }
    }
  }

  // The spread's records, those standing before the first disagreement
  // found so far, checked in file order.
  if (found) std::erase_if(spots, [&](const Spot& s) { return !s.place.before(found_at); });
  for (const Spot& s : spots) {
    if (!expected.holds(s.id, s.value)) {
      return "entry " + std::to_string(s.place.entry) + " lists the id " + std::to_string(s.id) +
             ", whose record holds another value";
    }
  }
  return found;
}

// ---------------------------------------------------------------------------
// Reading entries of the mapped file
// ---------------------------------------------------------------------------

std::optional<IndexValue> MmapFieldIndex::mmap_entry_value(std::uint64_t i) const {
  // Tags 0 to 4 decode from the payload alone. A text must lie inside the mapping and be valid
  // UTF-8, and any failure answers nothing. A bool is true for any non-zero payload here, whereas
  // find_damage accepts only 0 or 1.
  if (!has_base() || i >= header_->entry_count) return std::nullopt;
  const ByteView b = map_bytes();
  const std::uint64_t at = header_->entry_table + i * mmap_field_index::kEntryBytes;
  if (!mapping_->covers(at, mmap_field_index::kEntryBytes)) return std::nullopt;
  const std::uint64_t payload = le::load<std::uint64_t>(b.data() + at + 1);
  switch (b[at]) {
    case 0: return IndexValue::null();
    case 1: return IndexValue::boolean(payload != 0);
    case 2: return IndexValue::integer(static_cast<std::int64_t>(payload));
    case 3: return IndexValue::floating(std::bit_cast<double>(payload));
    case 4: return IndexValue::date(static_cast<std::int64_t>(payload));
    case 5: {
      const std::uint64_t len = le::load<std::uint32_t>(b.data() + at + 9);
      const std::uint64_t base = header_->string_table;
      // Guards base + payload against wrapping before the range is checked.
      if (payload > kU64Max - base || !mapping_->covers(base + payload, len)) return std::nullopt;
      std::string_view text = as_chars(b.subspan(base + payload, len));
      if (text_scan::utf8_error_offset(text)) return std::nullopt;
      return IndexValue::string(text);
    }
    default: return std::nullopt;
  }
}

// Applies the same checks as mmap_entry_value without building the value, so count_range counts
// exactly the entries that find_range can read.
bool MmapFieldIndex::entry_decodable(std::uint64_t i) const {
  if (!has_base() || i >= header_->entry_count) return false;
  const ByteView b = map_bytes();
  const std::uint64_t at = header_->entry_table + i * mmap_field_index::kEntryBytes;
  if (!mapping_->covers(at, mmap_field_index::kEntryBytes)) return false;
  if (b[at] < 5) return true;
  if (b[at] > 5) return false;
  const std::uint64_t payload = le::load<std::uint64_t>(b.data() + at + 1);
  const std::uint64_t len = le::load<std::uint32_t>(b.data() + at + 9);
  const std::uint64_t base = header_->string_table;
  if (payload > kU64Max - base || !mapping_->covers(base + payload, len)) return false;
  return !text_scan::utf8_error_offset(as_chars(b.subspan(base + payload, len)));
}

// Returns the run's absolute offset and count, or a default Run when the entry or its ids fall
// outside the mapping.
MmapFieldIndex::Run MmapFieldIndex::entry_run(std::uint64_t i) const {
  if (!has_base() || i >= header_->entry_count) return {};
  const ByteView b = map_bytes();
  const std::uint64_t at = header_->entry_table + i * mmap_field_index::kEntryBytes;
  if (!mapping_->covers(at, mmap_field_index::kEntryBytes)) return {};
  const std::uint64_t off = le::load<std::uint64_t>(b.data() + at + 13);
  const std::uint32_t count = le::load<std::uint32_t>(b.data() + at + 21);
  const std::uint64_t base = header_->id_section;
  if (off > kU64Max - base) return {};
  // The count is a u32, so count * 8 cannot overflow 64 bits.
  if (!mapping_->covers(base + off, static_cast<std::uint64_t>(count) * 8)) return {};
  return Run{base + off, count};
}

// There is no bounds check here; k must be below the count of a Run that entry_run returned.
std::uint64_t MmapFieldIndex::run_id(const Run& r, std::uint32_t k) const {
  return le::load<std::uint64_t>(map_bytes().data() + r.offset + 8ull * k);
}

// A binary search that relies on the run's ids rising strictly, as the writers produce and
// find_damage checks.
bool MmapFieldIndex::run_contains(const Run& r, std::uint64_t id) const {
  std::uint32_t lo = 0, hi = r.count;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    std::uint64_t x = run_id(r, mid);
    if (x == id) return true;
    if (x < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// Copies the base run as stored; tombstones and the overlay are not applied.
DocIdSet MmapFieldIndex::mmap_entry_docids(std::uint64_t i) const {
  Run r = entry_run(i);
  std::vector<std::uint64_t> ids(r.count);
  for (std::uint32_t k = 0; k < r.count; ++k) ids[k] = run_id(r, k);
  return DocIdSet::from_read_ids(ids);
}

// Binary search by key_order over the entry table; an entry that cannot be decoded ends the search
// with no match.
std::optional<std::uint64_t> MmapFieldIndex::mmap_find_entry(const IndexValue& v) const {
  if (!has_base()) return std::nullopt;
  std::uint64_t lo = 0, hi = header_->entry_count;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto val = mmap_entry_value(mid);
    if (!val) return std::nullopt;
    int c = index::key_order(*val, v);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

// Returns the first entry not below v, or above v when strict. Example: over [1,3,5] with v = 3
// the answer is 1, or 2 when strict. An undecodable midpoint returns the current lo.
std::uint64_t MmapFieldIndex::base_search(const IndexValue& v, bool strict) const {
  std::uint64_t lo = 0, hi = header_->entry_count;
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto val = mmap_entry_value(mid);
    if (!val) return lo;
    int c = index::key_order(*val, v);
    if (c < 0 || (strict && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// An excluded lower bound skips equal values, and an included upper bound ends after them.
// Example: over [1,3,5], lower 3 included and upper 5 excluded give positions [1,2), which is the
// entry 3 alone.
std::pair<std::uint64_t, std::uint64_t> MmapFieldIndex::mmap_range_positions(
    const IndexBound& lower, const IndexBound& upper) const {
  if (!has_base() || index::bounds_empty(lower, upper)) return {0, 0};
  std::uint64_t start = 0, end = header_->entry_count;
  if (lower.kind != IndexBound::Kind::Unbounded) {
    start = base_search(lower.value, lower.kind == IndexBound::Kind::Excluded);
  }
  if (upper.kind != IndexBound::Kind::Unbounded) {
    end = base_search(upper.value, upper.kind == IndexBound::Kind::Included);
  }
  if (start >= end) return {0, 0};
  return {start, end};
}

// Tombstones map an id to the values removed from the base for it; a match needs key_equal with
// the entry's value.
bool MmapFieldIndex::tombstoned(std::uint64_t id, const IndexValue& v) const {
  if (tombstones_.empty()) return false;
  auto it = tombstones_.find(id);
  if (it == tombstones_.end()) return false;
  for (const auto& t : it->second)
    if (index::key_equal(t, v)) return true;
  return false;
}

DocIdSet MmapFieldIndex::run_ids(const Run& r, const IndexValue& v) const {
  DocIdSet out;
  for (std::uint32_t k = 0; k < r.count; ++k) {
    std::uint64_t id = run_id(r, k);
    if (!tombstoned(id, v)) out.insert(id);
  }
  return out;
}

// Takes the cheaper loop. With fewer tombstoned ids than run ids, each tombstone is
// binary-searched in the run: a run of 1000 ids with 3 tombstoned ids costs 3 searches. Otherwise
// each id of the run is looked up. An id counts once however many of its values match.
std::uint64_t MmapFieldIndex::run_count(const Run& r, const IndexValue& v) const {
  if (tombstones_.empty()) return r.count;
  std::uint64_t removed = 0;
  if (tombstones_.size() < r.count) {
    for (const auto& [id, values] : tombstones_) {
      bool hit = false;
      for (const auto& t : values) hit = hit || index::key_equal(t, v);
      if (hit && run_contains(r, id)) ++removed;
    }
  } else {
    for (std::uint32_t k = 0; k < r.count; ++k)
      if (tombstoned(run_id(r, k), v)) ++removed;
  }
  // The clamp keeps the subtraction from wrapping.
  return r.count - std::min<std::uint64_t>(removed, r.count);
}

// Returns false exactly when f asked to stop.
bool MmapFieldIndex::run_for_each(const Run& r, const IndexValue& v, const IdCallback& f) const {
  for (std::uint32_t k = 0; k < r.count; ++k) {
    std::uint64_t id = run_id(r, k);
    if (tombstoned(id, v)) continue;
    if (!f(id)) return false;
  }
  return true;
}

DocIdSet MmapFieldIndex::mmap_get(const IndexValue& v) const {
  auto i = mmap_find_entry(v);
  if (!i) return DocIdSet();
  return run_ids(entry_run(*i), v);
}

// Entries that cannot be decoded, and entries whose every id is tombstoned, are left out.
IndexEntries MmapFieldIndex::mmap_range_entries(std::uint64_t start, std::uint64_t end) const {
  IndexEntries out;
  for (std::uint64_t i = start; i < end; ++i) {
    auto v = mmap_entry_value(i);
    if (!v) continue;
    DocIdSet ids = run_ids(entry_run(i), *v);
    if (!ids.empty()) out.emplace_back(std::move(*v), std::move(ids));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

void MmapFieldIndex::insert_value(std::uint64_t id, const Json& document) {
  // A document without the field contributes nothing to the index.
  const Json* v = index::resolve_value_field(document, field_);
  if (v == nullptr) return;
  insert_raw(id, IndexValue::from_json(*v));
}

void MmapFieldIndex::insert_raw(std::uint64_t id, IndexValue value) {
  // try_emplace creates an empty id set the first time a value appears.
  overlay_.try_emplace(std::move(value)).first->second.insert(id);
}

void MmapFieldIndex::remove_value(std::uint64_t id, const Json& document) {
  const Json* v = index::resolve_value_field(document, field_);
  if (v == nullptr) return;
  remove_raw(id, IndexValue::from_json(*v));
}

// An id that came from the overlay is removed there, and an emptied set is erased so that the
// overlay never holds empty entries. Any other removal is taken to hit the base and recorded as a
// tombstone.
void MmapFieldIndex::remove_raw(std::uint64_t id, const IndexValue& value) {
  auto it = overlay_.find(value);
  if (it != overlay_.end() && it->second.contains(id)) {
    it->second.remove(id);
    if (it->second.empty()) overlay_.erase(it);
    return;
  }
  tombstones_[id].push_back(value);
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

const DocIdSet* MmapFieldIndex::overlay_find(const IndexValue& v) const {
  // The pointer stays valid only until the overlay next changes.
  auto it = overlay_.find(v);
  return it == overlay_.end() ? nullptr : &it->second;
}

namespace {

// Calls f on each overlay entry within the bounds, ascending; stops when f
// returns false.
template <class Map, class F>
void overlay_range(const Map& overlay, const IndexBound& lower, const IndexBound& upper, F&& f) {
  // Walks the overlay in its own order from the lower bound, stopping at the first value past the
  // upper bound or when f returns false.
  if (index::bounds_empty(lower, upper)) return;
  auto it = overlay.begin();
  if (lower.kind == IndexBound::Kind::Included) it = overlay.lower_bound(lower.value);
  if (lower.kind == IndexBound::Kind::Excluded) it = overlay.upper_bound(lower.value);
  for (; it != overlay.end(); ++it) {
    if (!index::below_upper(it->first, upper)) return;
    if (!f(it->first, it->second)) return;
  }
}

}  // namespace

OrderedIds MmapFieldIndex::find_eq(const IndexValue& v) const {
  OrderedIds out;
  if (auto i = mmap_find_entry(v)) {
    // Base ids arrive in ascending order, so each is appended at the end; the overlay's ids
    // follow.
    run_for_each(entry_run(*i), v, [&](std::uint64_t id) {
      out.insert(out.end(), id);
      return true;
    });
  }
  if (const DocIdSet* o = overlay_find(v)) o->add_to(out);
  return out;
}

std::uint64_t MmapFieldIndex::count_eq(const IndexValue& v) const {
  std::uint64_t n = 0;
  if (auto i = mmap_find_entry(v)) n += run_count(entry_run(*i), v);
  if (const DocIdSet* o = overlay_find(v)) n += o->size();
  return n;
}

OrderedIds MmapFieldIndex::find_range(const IndexBound& lower, const IndexBound& upper) const {
  OrderedIds out;
  auto [start, end] = mmap_range_positions(lower, upper);
  for (std::uint64_t i = start; i < end; ++i) {
    auto v = mmap_entry_value(i);
    if (!v) continue;
    run_for_each(entry_run(i), *v, [&](std::uint64_t id) {
      out.insert(id);
      return true;
    });
  }
  overlay_range(overlay_, lower, upper, [&](const IndexValue&, const DocIdSet& ids) {
    ids.add_to(out);
    return true;
  });
  return out;
}

std::uint64_t MmapFieldIndex::count_range(const IndexBound& lower,
                                          const IndexBound& upper) const {
  std::uint64_t n = 0;
  auto [start, end] = mmap_range_positions(lower, upper);
  for (std::uint64_t i = start; i < end; ++i) {
    // Without tombstones a run's stored count is the answer, and no value needs to be built.
    if (tombstones_.empty()) {
      if (entry_decodable(i)) n += entry_run(i).count;
      continue;
    }
    auto v = mmap_entry_value(i);
    if (v) n += run_count(entry_run(i), *v);
  }
  overlay_range(overlay_, lower, upper, [&](const IndexValue&, const DocIdSet& ids) {
    n += ids.size();
    return true;
  });
  return n;
}

OrderedIds MmapFieldIndex::find_in(const std::vector<IndexValue>& values) const {
  OrderedIds out;
  for (const auto& v : values) {
    if (auto i = mmap_find_entry(v)) {
      run_for_each(entry_run(*i), v, [&](std::uint64_t id) {
        out.insert(id);
        return true;
      });
    }
    if (const DocIdSet* o = overlay_find(v)) o->add_to(out);
  }
  return out;
}

OrderedIds MmapFieldIndex::all_ids() const {
  return find_range(IndexBound::unbounded(), IndexBound::unbounded());
}

std::uint64_t MmapFieldIndex::count_all() const {
  return count_range(IndexBound::unbounded(), IndexBound::unbounded());
}

bool MmapFieldIndex::contains_doc_id(const IndexValue& v, std::uint64_t id) const {
  // The overlay is asked first, so an id inserted again after being tombstoned is still found.
  if (const DocIdSet* o = overlay_find(v); o && o->contains(id)) return true;
  if (tombstoned(id, v)) return false;
  auto i = mmap_find_entry(v);
  return i && run_contains(entry_run(*i), id);
}

bool MmapFieldIndex::check_unique(const IndexValue& v, std::optional<std::uint64_t> exclude) const {
  // Reports whether any id other than exclude holds v. Each callback continues only past the
  // excluded id, so a stop means another holder was found.
  auto other = [&](std::uint64_t id) { return !exclude || id != *exclude; };
  if (const DocIdSet* o = overlay_find(v)) {
    bool found = !o->for_each([&](std::uint64_t id) { return !other(id); });
    if (found) return true;
  }
  auto i = mmap_find_entry(v);
  if (!i) return false;
  return !run_for_each(entry_run(*i), v, [&](std::uint64_t id) { return !other(id); });
}

void MmapFieldIndex::for_each_eq(const IndexValue& v, const IdCallback& f) const {
  if (auto i = mmap_find_entry(v)) {
    // If f stops inside the base run, the overlay is not visited.
    if (!run_for_each(entry_run(*i), v, f)) return;
  }
  if (const DocIdSet* o = overlay_find(v)) o->for_each(f);
}

void MmapFieldIndex::for_each_in(const std::vector<IndexValue>& values,
                                 const IdCallback& f) const {
  bool go = true;
  // g keeps f's last answer, so a stop inside one value ends the whole walk.
  auto g = [&](std::uint64_t id) { return go = f(id); };
  for (const auto& v : values) {
    for_each_eq(v, g);
    if (!go) return;
  }
}

void MmapFieldIndex::for_each_in_range(const IndexBound& lower, const IndexBound& upper,
                                       const IdCallback& f) const {
  MmapFieldIndexIter it = iter_range(lower, upper);
  while (const IndexEntry* e = it.next()) {
    // A false from f ends the walk at once.
    if (!e->second.for_each(f)) return;
  }
}

// Merges the base and overlay entries, both ascending, uniting the ids of equal values. Example:
// base [(1,{4}),(3,{7})] and overlay [(3,{9}),(5,{2})] give [(1,{4}),(3,{7,9}),(5,{2})].
IndexEntries MmapFieldIndex::merged_range(const IndexBound& lower,
                                          const IndexBound& upper) const {
  if (index::bounds_empty(lower, upper)) return {};
  auto [start, end] = mmap_range_positions(lower, upper);
  IndexEntries a = mmap_range_entries(start, end);
  IndexEntries b;
  overlay_range(overlay_, lower, upper, [&](const IndexValue& v, const DocIdSet& ids) {
    b.emplace_back(v, ids);
    return true;
  });
  if (b.empty()) return a;
  if (a.empty()) return b;
  IndexEntries out;
  out.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    int c = index::key_order(a[i].first, b[j].first);
    if (c < 0) {
      out.push_back(std::move(a[i++]));
    } else if (c > 0) {
      out.push_back(std::move(b[j++]));
    } else {
      IndexEntry e = std::move(a[i++]);
      b[j++].second.for_each([&](std::uint64_t id) {
        e.second.insert(id);
        return true;
      });
      if (!e.second.empty()) out.push_back(std::move(e));
    }
  }
  for (; i < a.size(); ++i) out.push_back(std::move(a[i]));
  for (; j < b.size(); ++j) out.push_back(std::move(b[j]));
  return out;
}

// ---------------------------------------------------------------------------
// Descending walk
// ---------------------------------------------------------------------------

MmapFieldIndexIterDesc::MmapFieldIndexIterDesc(const MmapFieldIndex& index)
    : index_(&index),
      base_pos_(index.has_base() ? index.header_->entry_count : 0),
      overlay_pos_(0) {
  // The overlay is copied so the walk reads a snapshot; both positions start one past their last
  // entry.
  overlay_.reserve(index.overlay_.size());
  for (const auto& [v, ids] : index.overlay_) overlay_.emplace_back(v, ids);
  overlay_pos_ = overlay_.size();
}

// Steps back through base and overlay, always yielding the larger value. Equal values are joined
// into one entry. Undecodable base entries are skipped, and so are base entries whose every id is
// tombstoned and that gain no overlay ids.
std::optional<IndexEntry> MmapFieldIndexIterDesc::next() {
  for (;;) {
    while (!base_peek_ && base_pos_ > 0) {
      base_peek_ = index_->mmap_entry_value(base_pos_ - 1);
      if (!base_peek_) --base_pos_;  // undecodable: skipped
    }
    const bool has_base = base_peek_.has_value();
    const bool has_overlay = overlay_pos_ > 0;
    if (!has_base && !has_overlay) return std::nullopt;
    // c < 0 means the overlay's value is the larger one, so it goes out first.
    int c = !has_base      ? -1
            : !has_overlay ? 1
                           : index::key_order(*base_peek_, overlay_[overlay_pos_ - 1].first);
    if (c < 0) {
      --overlay_pos_;
      // The snapshot entry is moved out; it is never read again.
      return std::move(overlay_[overlay_pos_]);
    }
    IndexValue v = std::move(*base_peek_);
    base_peek_.reset();
    --base_pos_;
    DocIdSet ids = index_->run_ids(index_->entry_run(base_pos_), v);
    if (c == 0) {
      --overlay_pos_;
      overlay_[overlay_pos_].second.for_each([&](std::uint64_t id) {
        ids.insert(id);
        return true;
      });
    }
    if (ids.empty()) continue;
    return IndexEntry{std::move(v), std::move(ids)};
  }
}

// ---------------------------------------------------------------------------
// Persist
// ---------------------------------------------------------------------------

Status MmapFieldIndex::persist() {
  // An index without a path has no file to write.
  if (path_.empty()) return {};
  {
    // The merged view goes out of scope once written, before the new file is mapped.
    IndexEntries merged = merged_range(IndexBound::unbounded(), IndexBound::unbounded());
    HALDEN_CHECK(mmap_field_index::write_fidx_v2(path_, field_, unique_, merged));
  }
  // Map and check the new file before anything in memory changes: if this
  // fails, the old mapping with its overlay and tombstones still answers
  // exactly as before (the file on disk holds the same merged view).
  auto map = HALDEN_TRY(map_index_file(path_));
  Parsed p = HALDEN_TRY(parse(std::move(map)));
  // The mapping and header are swapped in first; only then are the overlay and tombstones cleared,
  // since the new file already holds their effect.
  mapping_ = std::move(p.map);
  header_ = p.header;
  overlay_.clear();
  tombstones_.clear();
  return {};
}

}  // namespace halden
