// The change log of the full-text index (see fts_log.h).
#include "index/fts_log.h"

#include <cstring>

#include "base/bytes.h"
#include "base/crypto.h"

namespace halden::fts_log {
namespace {

// The eight bytes every log begins with; read_header rejects a log whose first eight bytes differ
// in any position.
constexpr char kMagic[8] = {'H', 'F', 'T', 'S', 'L', 'O', 'G', 0x01};
// The first byte of every payload says which kind of record it is; read_payload rejects any other
// value.
constexpr std::uint8_t kEntry = 1;
constexpr std::uint8_t kRemoval = 2;

std::uint32_t crc_of(std::string_view bytes) { return crypto::crc32(as_bytes(bytes)); }

// Writes the low byte first: 0x01020304 becomes the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Assembles `bytes` little-endian bytes starting at `at`; callers must check beforehand that they
// exist.
std::uint64_t get_le(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  }
  return v;
}

// LEB128: seven bits per byte, low bits first, with the high bit set on every byte but the last;
// 300 is written as 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Same layout that Reader::text reads back: a varint length, then the bytes.
void put_text(std::string& out, std::string_view s) {
  put_varint(out, s.size());
  out.append(s);
}

// A cursor over one payload; every read fails once the bytes run out.
struct Reader {
  std::string_view s;
  std::size_t at = 0;

  // Reads at most ten bytes; fails when the payload ends mid-number or the tenth byte still has
  // its continuation bit set.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= s.size()) return false;
      const auto b = static_cast<unsigned char>(s[at++]);
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // A value wider than 32 bits fails the read instead of being truncated.
  bool u32(std::uint32_t& v) {
    std::uint64_t w;
    if (!varint(w) || w > 0xffffffffull) return false;
    v = static_cast<std::uint32_t>(w);
    return true;
  }
  bool text(std::string_view& v) {
    std::uint64_t n;
    // Comparing against the bytes left, rather than computing at + n, keeps a huge length from
    // overflowing.
    if (!varint(n) || n > s.size() - at) return false;
    v = s.substr(at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return true;
  }
};

// Frames the payload that begins at `start` of `out` (8 bytes reserved before it).
void frame(std::string& out, std::size_t start) {
  // The length goes in the first four reserved bytes and the CRC in the next four, matching what
  // read_record expects.
  const std::string_view payload = std::string_view(out).substr(start);
  const auto len = static_cast<std::uint32_t>(payload.size());
  const std::uint32_t crc = crc_of(payload);
  for (int i = 0; i < 4; ++i) {
    out[start - 8 + i] = static_cast<char>((len >> (8 * i)) & 0xff);
    out[start - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  }
}

// Returns the offset where the payload will start; the caller writes the payload and then calls
// frame with this offset.
std::size_t open_frame(std::string& out) {
  out.append(8, '\0');
  return out.size();
}

bool read_payload(Reader& r, Record& rec) {
  if (r.at >= r.s.size()) return false;
  const auto op = static_cast<std::uint8_t>(r.s[r.at++]);
  if (op != kEntry && op != kRemoval) return false;
  rec.remove = op == kRemoval;
  // The vectors are cleared so that a Record reused across calls keeps no terms from the previous
  // record.
  rec.terms.clear();
  rec.frequency.clear();
  rec.positions.clear();
  if (!r.text(rec.bucket) || !r.text(rec.key)) return false;
  // A removal must end right after its key; trailing bytes make it invalid.
  if (rec.remove) return r.at == r.s.size();
  std::uint64_t n_terms;
  if (!r.varint(rec.text_bytes) || !r.u32(rec.total_terms) || !r.varint(n_terms)) return false;
  // Every term takes at least three bytes: the count is checked before it sizes anything.
  if (n_terms > (r.s.size() - r.at) / 3) return false;
  rec.terms.reserve(static_cast<std::size_t>(n_terms));
  rec.frequency.reserve(static_cast<std::size_t>(n_terms));
  for (std::uint64_t t = 0; t < n_terms; ++t) {
    std::string_view term;
    std::uint32_t freq;
    // Each position takes at least one byte, so a frequency larger than the bytes left is rejected
    // before the position loop runs.
    if (!r.text(term) || !r.u32(freq) || freq > r.s.size() - r.at) return false;
    rec.terms.push_back(term);
    rec.frequency.push_back(freq);
    std::uint32_t pos = 0;
    for (std::uint32_t k = 0; k < freq; ++k) {
      std::uint32_t d;
      if (!r.u32(d)) return false;
      // Undoes the difference encoding: stored 3, 4, 5 give positions 3, 7, 12.
      pos = k == 0 ? d : pos + d;
      rec.positions.push_back(pos);
    }
  }
  // The record is valid only if it uses up the whole payload.
  return r.at == r.s.size();
}

}  // namespace

Base base_of(std::string_view json_text) {
  // An empty text gives {0, 0}, the same value that means "no file".
  return Base{json_text.size(), json_text.empty() ? 0u : crc_of(json_text)};
}

std::string header(Base base) {
  std::string out(kMagic, sizeof kMagic);
  put_u64(out, base.size);
  put_u32(out, base.crc);
  // This CRC covers the 20 bytes written so far (8 magic, 8 size, 4 CRC), giving the 24-byte
  // header.
  put_u32(out, crc_of(out));
  return out;
}

std::optional<Base> read_header(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  // Offsets follow the header layout: size at 8, base CRC at 16, header CRC at 20.
  if (get_le(bytes, 20, 4) != crc_of(bytes.substr(0, 20))) return std::nullopt;
  return Base{get_le(bytes, 8, 8), static_cast<std::uint32_t>(get_le(bytes, 16, 4))};
}

void append_entry(std::string& out, std::string_view bucket, std::string_view key,
                  std::uint64_t text_bytes, std::uint32_t total_terms,
                  const std::vector<std::string>& terms, const std::vector<std::uint32_t>& frequency,
                  const std::vector<std::uint32_t>& positions) {
  // The record is written through a pointer into room made for its largest
  // possible size, then cut to what it took.
  constexpr std::size_t kVarint = 10;
  // Upper bound: the op byte, five varints of up to ten bytes each, and both texts; each term adds
  // two varints, its bytes and at most five bytes per position (a 32-bit varint).
  std::size_t most = 1 + 5 * kVarint + bucket.size() + key.size();
  for (std::size_t t = 0; t < terms.size(); ++t) {
    most += 2 * kVarint + terms[t].size() + std::size_t{frequency[t]} * 5;
  }
  const std::size_t start = open_frame(out);
  // The buffer is grown before `w` is taken, so a reallocation here cannot leave `w` dangling.
  out.resize(start + most);
  char* w = out.data() + start;
  const auto varint = [&](std::uint64_t v) {
    while (v >= 0x80) {
      *w++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *w++ = static_cast<char>(v);
  };
  const auto text = [&](std::string_view s) {
    varint(s.size());
    std::memcpy(w, s.data(), s.size());
    w += s.size();
  };
  *w++ = static_cast<char>(kEntry);
  text(bucket);
  text(key);
  varint(text_bytes);
  varint(total_terms);
  varint(terms.size());
  std::size_t p = 0;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    text(terms[t]);
    varint(frequency[t]);
    std::uint32_t prev = 0;
    for (std::uint32_t k = 0; k < frequency[t]; ++k, ++p) {
      // Each position after the first is written as the difference to the one before; the first is
      // written as is, because prev starts at 0.
      varint(positions[p] - prev);
      prev = positions[p];
    }
  }
  // Cuts the buffer back to the bytes actually written, so the payload length in the frame is
  // exact.
  out.resize(static_cast<std::size_t>(w - out.data()));
  frame(out, start);
}

void append_removal(std::string& out, std::string_view bucket, std::string_view key) {
  const std::size_t start = open_frame(out);
  out.push_back(static_cast<char>(kRemoval));
  put_text(out, bucket);
  put_text(out, key);
  frame(out, start);
}

bool read_record(std::string_view log, std::size_t& at, Record& out) {
  // Needs at least the eight frame bytes before anything is read.
  if (log.size() - at < 8) return false;
  const auto len = static_cast<std::size_t>(get_le(log, at, 4));
  const auto crc = static_cast<std::uint32_t>(get_le(log, at + 4, 4));
  // Compared against the bytes left, so a corrupt length cannot overflow or reach past the log.
  if (len > log.size() - at - 8) return false;
  const std::string_view payload = log.substr(at + 8, len);
  if (crc_of(payload) != crc) return false;
  Reader r{payload};
  if (!read_payload(r, out)) return false;
  // `at` moves only after the CRC and the payload check both pass, so a caller looping on this
  // stops at the first bad record.
  at += 8 + len;
  return true;
}

}  // namespace halden::fts_log
