/*
 * Builds the invalid-UTF-8 error and reads length-prefixed text for the little-endian cursor.
 */
#include "base/bytes.h"

#include "base/text_scan.h"

namespace halden {

Error utf8_error(std::string_view what, std::size_t offset) {
  return Error::InvalidData("invalid UTF-8 in " + std::string(what) + " at byte offset " +
                            std::to_string(offset));
}

namespace le {

Result<std::string> Cursor::text(std::string_view what) {
  // Works on a copy, so a short length, a short body or bad UTF-8 leaves this cursor unmoved.
  Cursor c = *this;
  const auto len = HALDEN_TRY(c.read<std::uint32_t>());
  const std::string_view t = as_chars(HALDEN_TRY(c.take(len)));
  if (const auto bad = text_scan::utf8_error_offset(t)) return fail(utf8_error(what, *bad));
  *this = c;
  return std::string(t);
}

}  // namespace le
}  // namespace halden
