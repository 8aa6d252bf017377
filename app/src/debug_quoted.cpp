#include "debug_quoted.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdint>

#include "base/text_scan.h"

namespace halden::app {

namespace {

// Characters that a debug form escapes: the Unicode categories of control,
// format, surrogate, private-use, unassigned and separator characters (but
// the plain space), and combining marks that extend a grapheme.
bool escaped_in_debug_form(UChar32 c) {
  // The plain space is a space separator too, so it is let through before the category test.
  if (c == ' ') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_hex_escape(std::string& out, std::string_view head, std::uint32_t value) {
  char hex[8];
  // Eight chars hold any 32-bit value in hex, and to_chars writes lowercase digits with no prefix:
  // 0x7F gives "\x{7f}".
  const auto end = std::to_chars(hex, hex + sizeof hex, value, 16).ptr;
  out += head;
  out.append(hex, end);
  out += '}';
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    UChar32 c = *p;
    std::size_t n = 1;
    if (c >= 0x80) {
      n = text_scan::utf8_sequence(p, end);
      if (n == 0) {  // not UTF-8: the byte itself
        // Only this one byte is escaped, and the scan resumes at the next byte, so the bytes after
        // it may still decode.
        append_hex_escape(out, "\\x{", *p);
        ++p;
        continue;
      }
      // The lead byte gives 5, 4 or 3 bits for a 2-, 3- or 4-byte sequence, and each continuation
      // byte adds 6: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      c = n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
      for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (escaped_in_debug_form(c)) {
          append_hex_escape(out, "\\u{", static_cast<std::uint32_t>(c));
        } else {
          // A printable character is copied as its own n bytes, not re-encoded.
          out.append(reinterpret_cast<const char*>(p), n);
        }
    }
    p += n;
  }
  out += '"';
  return out;
}

}  // namespace halden::app
