// Text extraction: the content-type rules, the HTML stripper, lossy UTF-8,
// JSON strings, PDF text, docx and xlsx through every zip compression
// method, and the cap on uncompressed zip entries.
#include "index/fts_extract.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "zip_builder.h"

namespace halden {
namespace {

using fts::extract_text;
using test::build_zip;
using test::ZipEntry;
using test::ZipMethod;
using Text = std::optional<std::string>;

ByteView bytes(std::string_view s) {
  return as_bytes(s);
}

TEST(FtsExtract, ContentTypeRules) {
  struct Case {
    const char* type;
    const char* data;
    Text expect;
  };
  const Case cases[] = {
      {"text/html", "a<b>bold</b>c", "a bold c"},
      {"TEXT/HTML", "<p>x</p>", " x "},
      {"text/html5", "<p>x</p>", " x "},
      {"text/html; charset=utf-8", "<i>y</i>", " y "},
      {"text/xml", "<a>z</a>", " z "},
      {"application/xml", "<a>z</a>", " z "},
      {"APPLICATION/XML", "<a>z</a>", " z "},
      // Not exactly "text/xml": plain text, tags kept.
      {"text/xml; charset=utf-8", "<a>z</a>", "<a>z</a>"},
      {"text/plain", "plain <b>", "plain <b>"},
      {"text/plain", "", ""},
      {"text/csv", "a,b", "a,b"},
      {" text/plain", "x", std::nullopt},  // not trimmed
      {"application/json; charset=utf-8", R"({"a":"b"})", std::nullopt},
      {"image/png", "x", std::nullopt},
      {"application/octet-stream", "x", std::nullopt},
      {"", "x", std::nullopt},
      {"application/json", R"({"title":"Hello","n":5,"tags":["a","b"]})", "Hello a b"},
      {"application/json", R"( [ {"k":["x",{"y":"z"}]}, null, true ] )", "x z"},
      {"application/json", "5", std::nullopt},
      {"application/json", R"({"only":[1,2,null]})", std::nullopt},
      {"application/json", R"({"a":"b"} x)", std::nullopt},
      {"application/json", "{", std::nullopt},
      {"application/pdf", "not a pdf", std::nullopt},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "PK",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_text(bytes(c.data), c.type), c.expect) << c.type << " / " << c.data;
  }
}

TEST(FtsExtract, StripTags) {
  EXPECT_EQ(fts::strip_html_tags("a<b>bold</b>c"), "a bold c");
  EXPECT_EQ(fts::strip_html_tags("x > y"), "x   y");
  EXPECT_EQ(fts::strip_html_tags("<!-- a > b -->c"), "  b -- c");
  EXPECT_EQ(fts::strip_html_tags("&amp; <script>s</script>"), "&amp;  s ");
  EXPECT_EQ(fts::strip_html_tags("open <tag never closed"), "open ");
}

TEST(FtsExtract, InvalidUtf8) {
  // HTML: each maximal invalid sequence becomes one U+FFFD.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"ok\xFFok", "ok" + r + "ok"},
      {"\xE0\x80", r + r},          // E0 needs A0..BF next
      {"\xF0\x9F\x98", r},          // a 4-byte sequence cut short
      {"\xED\xA0\x80", r + r + r},  // a surrogate
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(fts::decode_utf8_lossy(bytes(c.in)), c.out) << c.in;
  EXPECT_EQ(extract_text(bytes("<b>\xFF</b>"), "text/html"), " " + r + " ");
  EXPECT_EQ(extract_text(bytes("caf\xE9"), "text/plain"), std::nullopt);
}

constexpr std::string_view kDocumentXml =
    "<?xml version=\"1.0\"?><w:document><w:body><w:p><w:t>Hello docx</w:t> "
    "<w:t>world</w:t></w:p></w:body></w:document>";
constexpr std::string_view kSharedStrings =
    "<sst><si><t>Alpha</t></si><si><t xml:space=\"preserve\"> Beta </t></si></sst>";

TEST(FtsExtract, OfficeDocumentsEveryCompression) {
  for (const ZipMethod m :
       {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma, ZipMethod::Xz}) {
    const int method = static_cast<int>(m);
    const Bytes docx = build_zip({{"[Content_Types].xml", "<Types/>", m},
                                  {"word/document.xml", std::string(kDocumentXml), m}});
    EXPECT_EQ(extract_text(docx, fts::kDocxType), Text("Hello docx   world"))
        << "method " << method;
    const Bytes xlsx = build_zip({{"xl/sharedStrings.xml", std::string(kSharedStrings), m}});
    EXPECT_EQ(extract_text(xlsx, fts::kXlsxType), Text("Alpha Beta")) << "method " << method;
  }
}

TEST(FtsExtract, OfficeDocumentsWithoutText) {
  // A word-processing body of markup only, a spreadsheet without shared
  // strings, an archive of the other kind, bytes that are not an archive.
  const Bytes markup = build_zip({{"word/document.xml", "<w:body> <w:p/>\n</w:body>"}});
  EXPECT_EQ(fts::extract_docx(markup), std::nullopt);
  const Bytes no_strings = build_zip({{"xl/workbook.xml", "<workbook/>"}});
  EXPECT_EQ(fts::extract_xlsx(no_strings), std::nullopt);
  const Bytes docx = build_zip({{"word/document.xml", std::string(kDocumentXml)}});
  EXPECT_EQ(fts::extract_xlsx(docx), std::nullopt);
  EXPECT_EQ(fts::extract_docx(bytes("definitely not a zip archive")), std::nullopt);
  EXPECT_EQ(fts::extract_docx({}), std::nullopt);
  // Invalid UTF-8 in the entry gives nothing.
  const Bytes bad = build_zip({{"word/document.xml", "<p>caf\xE9</p>"}});
  EXPECT_EQ(fts::extract_docx(bad), std::nullopt);
  // Shared strings whose items are empty or unterminated give nothing.
  const Bytes empty_items = build_zip({{"xl/sharedStrings.xml", "<si><t> </t><t>open"}});
  EXPECT_EQ(fts::extract_xlsx(empty_items), std::nullopt);
}

// A decompression bomb is refused once the uncompressed bytes pass the cap,
// whether the headers say so or lie about the size.
TEST(FtsExtract, ZipEntrySizeCap) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string big(2 * kCap, '\0');
  for (const ZipMethod m : {ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Xz}) {
    const int method = static_cast<int>(m);
    const Bytes honest = build_zip({{"e", big, m}});
    EXPECT_EQ(fts::read_zip_entry(honest, "e", kCap), std::nullopt) << method;
    EXPECT_EQ(fts::read_zip_entry(honest, "e", 2 * kCap)->size(), 2 * kCap) << method;
    const Bytes lying = build_zip({{"e", big, m, 100}});
    EXPECT_EQ(fts::read_zip_entry(lying, "e", kCap), std::nullopt) << method;
  }
  // Exactly at the cap is accepted.
  const Bytes at_cap = build_zip({{"e", std::string(kCap, 'x')}});
  EXPECT_EQ(fts::read_zip_entry(at_cap, "e", kCap)->size(), kCap);
  // The extractors pass the real cap: an entry whose recorded size is one
  // byte more is refused before anything is inflated.
  const auto over = static_cast<std::uint32_t>(fts::kMaxZipEntryBytes + 1);
  const Bytes bomb =
      build_zip({{"word/document.xml", "<w:t>bomb</w:t>", ZipMethod::Deflate, over}});
  EXPECT_EQ(fts::extract_docx(bomb), std::nullopt);
  const Bytes fine = build_zip({{"word/document.xml", "<w:t>bomb</w:t>"}});
  EXPECT_EQ(fts::extract_docx(fine), Text("bomb"));
}

TEST(FtsExtract, Pdf) {
  const Bytes pdf = test::build_pdf("Hello PDF world");
  const Text text = extract_text(pdf, "application/pdf");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Hello PDF world");
  // A damaged or cut PDF gives nothing or some text, never a crash.
  Bytes cut(pdf.begin(), pdf.begin() + static_cast<std::ptrdiff_t>(pdf.size() / 2));
  (void)fts::extract_pdf(cut);
  EXPECT_EQ(fts::extract_pdf(bytes("%PDF-1.4\n%%EOF")), std::nullopt);
  EXPECT_EQ(fts::extract_pdf({}), std::nullopt);
  // A page without text gives nothing.
  EXPECT_EQ(fts::extract_pdf(test::build_pdf("")), std::nullopt);
}

}  // namespace
}  // namespace halden
