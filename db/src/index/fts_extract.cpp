// Text extraction (see fts_extract.h).
#include "index/fts_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "base/text_scan.h"
#include "index/fts.h"

namespace halden::fts {
namespace {

// Installs a do-nothing handler for poppler's diagnostics; std::call_once makes it happen once per
// process even when several threads extract PDFs at the same time.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// The strings of a JSON value joined with " ", or nothing.
std::optional<std::string> extract_json(ByteView data) {
  auto value = json::parse(as_chars(data));
  if (!value) return std::nullopt;
  std::vector<std::string> strings;
  extract_json_strings(*value, strings);
  // A value with no string at all (a number, or only empty arrays and objects) gives nothing
  // rather than an empty text.
  if (strings.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (i) out.push_back(' ');
    out += strings[i];
  }
  return out;
}

// Turns an empty result into nothing, so an extractor whose trimmed text is empty reports no text.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The deleter for the libarchive reader, so that every early return in `read_zip_entry` frees it.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

std::string decode_utf8_lossy(ByteView data) {
  std::string out;
  out.reserve(data.size());
  for_each_char(as_chars(data), [&](UChar32 c, std::string_view bytes) {
    if (c < 0) {
      // The UTF-8 bytes of U+FFFD, once per ill-formed subpart: "a\xC3(" gives "a", U+FFFD, then
      // "(".
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes);
    }
  });
  return out;
}

std::string strip_html_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Once a tag opens, a second "<" changes nothing; a ">" outside any tag still writes a space, so
  // "a<b>c" gives "a c" and "x>y" gives "x y".
  bool in_tag = false;
  for (const char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
      out.push_back(' ');
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

// Depth first, in document order; object member names are skipped, as are numbers, booleans and
// null.
void extract_json_strings(const Json& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case Json::Kind::String:
      out.emplace_back(value.as_string());
      break;
    case Json::Kind::Array:
      for (const Json& e : value.as_array()) extract_json_strings(e, out);
      break;
    case Json::Kind::Object:
      for (const JsonMember& m : value.as_object()) extract_json_strings(m.value, out);
      break;
    default:
      break;
  }
}

std::optional<std::string> extract_pdf(ByteView data) {
  // poppler takes the length as an int, so larger data is refused before any parsing.
  if (data.size() > INT_MAX) return std::nullopt;
  silence_poppler();
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
        reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size())));
    if (!doc) return std::nullopt;
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) continue;
      const poppler::byte_array bytes = page->text().to_utf8();
      // The newline goes before every page after the first, including pages that follow a skipped
      // one.
      if (i) text.push_back('\n');
      text.append(bytes.data(), bytes.size());
    }
    return non_empty(trim_unicode_space(text));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> read_zip_entry(ByteView zip, std::string_view name,
                                          std::size_t max_bytes) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::nullopt;
  // The central directory names the entries, as every zip reader uses it.
  if (archive_read_support_format_zip_seekable(a.get()) != ARCHIVE_OK) return std::nullopt;
  if (archive_read_open_memory(a.get(), zip.data(), zip.size()) != ARCHIVE_OK) return std::nullopt;
  archive_entry* entry = nullptr;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return std::nullopt;
    // A warning still yields a usable header; any other failure ends the search with nothing.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
    const char* path = archive_entry_pathname(entry);
    // The first entry whose path equals `name` byte for byte; later entries of the same name are
    // never read.
    if (path != nullptr && name == path) break;
  }
  // A declared size beyond the cap is refused before anything is inflated;
  // the running count below catches sizes that lie.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
      static_cast<std::uint64_t>(archive_entry_size(entry)) > max_bytes) {
    return std::nullopt;
  }
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return std::nullopt;
    // The check comes before the append, so `out` never grows past `max_bytes`, whatever size the
    // header declared.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> extract_docx(ByteView data) {
  auto xml = read_zip_entry(data, "word/document.xml");
  // Text that is not valid UTF-8 gives nothing; the document XML is then reduced to its text by
  // dropping every tag.
  if (!xml || !text_scan::valid_utf8(*xml)) return std::nullopt;
  return non_empty(trim_unicode_space(strip_html_tags(*xml)));
}

std::optional<std::string> extract_xlsx(ByteView data) {
  auto xml = read_zip_entry(data, "xl/sharedStrings.xml");
  if (!xml || !text_scan::valid_utf8(*xml)) return std::nullopt;
  const std::string_view text = *xml;
  std::string out;
  bool any = false;
  std::size_t start = 0;
  while (true) {
    // Each piece runs from one "<t" to the next; within it, the bytes after the first ">" up to
    // "</t>" are one item. For "<si><t>Hi</t></si>", the piece after "<t" is ">Hi</t></si>", which
    // gives "Hi".
    const std::size_t next = text.find("<t", start);
    const std::string_view piece =
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const std::size_t gt = piece.find('>');
    if (gt != std::string_view::npos) {
      const std::string_view rest = piece.substr(gt + 1);
      const std::size_t close = rest.find("</t>");
      if (close != std::string_view::npos) {
        const std::string_view item = trim_unicode_space(rest.substr(0, close));
        // Items that are empty after trimming are skipped, so they add no double spaces to the
        // joined text.
        if (!item.empty()) {
          if (any) out.push_back(' ');
          out.append(item);
          any = true;
        }
      }
    }
    if (next == std::string_view::npos) break;
    // Skips the two bytes of "<t", so the next search starts past this match.
    start = next + 2;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<std::string> extract_text(ByteView data, std::string_view content_type) {
  // Only lowercased: leading white space or a parameter makes an exact-match rule fail, e.g.
  // "application/pdf; x=1" gives nothing.
  const std::string type = to_lower_full(content_type);
  if (type.starts_with("text/html") || type == "text/xml" || type == "application/xml") {
    return strip_html_tags(decode_utf8_lossy(data));
  }
  // This comes after the HTML and XML rules, so "text/html" and "text/xml" never reach the strict
  // UTF-8 check.
  if (type.starts_with("text/")) {
    const std::string_view text = as_chars(data);
    if (!text_scan::valid_utf8(text)) return std::nullopt;
    return std::string(text);
  }
  if (type == "application/pdf") return extract_pdf(data);
  if (type == "application/json") return extract_json(data);
  if (type == kDocxType) return extract_docx(data);
  if (type == kXlsxType) return extract_xlsx(data);
  return std::nullopt;
}

}  // namespace halden::fts
