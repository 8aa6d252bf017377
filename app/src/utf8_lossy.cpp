#include "utf8_lossy.h"

#include "base/text_scan.h"

namespace halden::app {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The number of bytes of the maximal subpart of an ill-formed sequence that
// starts at `p` (at least 1): the lead byte and the continuation bytes that
// still fit a valid sequence.
std::size_t maximal_subpart(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c == 0xE0) need = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) need = 3;
  else if (c == 0xED) need = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) need = 3;
  else if (c == 0xF0) need = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) need = 4;
  else if (c == 0xF4) need = 4, hi = 0x8F;
  else return 1;
  std::size_t k = 1;
  if (p + k < end && p[k] >= lo && p[k] <= hi) {
    ++k;
    while (k < need && p + k < end && p[k] >= 0x80 && p[k] <= 0xBF) ++k;
  }
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  if (text_scan::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    if (const std::size_t n = text_scan::utf8_sequence(p, end)) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
      continue;
    }
    out += kReplacement;
    p += maximal_subpart(p, end);
  }
  return out;
}

void make_utf8_lossy(std::string& bytes) {
  if (!text_scan::valid_utf8(bytes)) bytes = utf8_lossy(bytes);
}

}  // namespace halden::app
