// A fuzz target for the text extractors in the style of libFuzzer's
// LLVMFuzzerTestOneInput, run here over a bounded, repeatable corpus: valid
// PDFs, docx and xlsx archives (every zip compression method), HTML and JSON,
// each mutated a few hundred times with a fixed seed. The input's first byte
// chooses the content type (so one input exercises one extractor, as a
// fuzzer's corpus entry would), the rest is the object's bytes. Under the asan preset
// any out-of-bounds access, leak or undefined behaviour in the extractors
// fails the run; in every build a crash or an exception escaping an
// extractor does.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "index/fts_extract.h"
#include "test_support.h"
#include "zip_builder.h"

namespace halden {
namespace {

constexpr std::string_view kContentTypes[] = {"application/pdf", fts::kDocxType, fts::kXlsxType,
                                              "text/html",       "text/plain",   "application/json",
                                              "text/xml"};

// One input: a selector byte, then the bytes handed to the extractor it
// selects (the zip reader alone, with a small cap, for the last value).
int fuzz_one_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data + 1, size - 1);
  const std::size_t which = data[0] % (std::size(kContentTypes) + 1);
  if (which == std::size(kContentTypes)) {
    (void)fts::read_zip_entry(input, "word/document.xml", 1 << 16);
  } else {
    (void)fts::extract_text(input, kContentTypes[which]);
  }
  return 0;
}

// The selector byte of a content type.
std::uint8_t selector(std::string_view type) {
  for (std::size_t i = 0; i < std::size(kContentTypes); ++i) {
    if (kContentTypes[i] == type) return static_cast<std::uint8_t>(i);
  }
  return static_cast<std::uint8_t>(std::size(kContentTypes));
}

Bytes with_selector(std::string_view type, ByteView data) {
  Bytes b(data.size() + 1);
  b[0] = selector(type);
  std::copy(data.begin(), data.end(), b.begin() + 1);
  return b;
}

// Mutations that reach the parsers' edges: bit flips, boundary bytes,
// boundary 16- and 32-bit little-endian values (zip sizes, offsets and
// counts), cut tails, removed and repeated spans.
Bytes mutate(const Bytes& seed, std::mt19937_64& rng) {
  Bytes b = seed;
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && !b.empty(); ++s) {
    const std::size_t at = rng() % b.size();
    switch (rng() % 7) {
      case 0:
        b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1: {
        static constexpr std::uint8_t kEdges[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF, '<', '>'};
        b[at] = kEdges[rng() % std::size(kEdges)];
        break;
      }
      case 2: {
        static constexpr std::uint32_t kWords[] = {0,          1,          0x7FFF,    0xFFFF,
                                                   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
        const std::uint32_t v = kWords[rng() % std::size(kWords)];
        const std::size_t width = rng() % 2 ? 4 : 2;
        for (std::size_t i = 0; i < width && at + i < b.size(); ++i) {
          b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
        break;
      }
      case 3:
        b.resize(at);
        break;
      case 4: {
        const std::size_t len = std::min<std::size_t>(b.size() - at, 1 + rng() % 64);
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + len));
        break;
      }
      case 5: {
        const std::size_t len = std::min<std::size_t>(b.size() - at, 1 + rng() % 64);
        const Bytes span(b.begin() + static_cast<std::ptrdiff_t>(at),
                         b.begin() + static_cast<std::ptrdiff_t>(at + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), span.begin(),
                 span.end());
        break;
      }
      default:
        b[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
  return b;
}

std::vector<Bytes> seed_corpus() {
  using test::ZipMethod;
  std::vector<Bytes> seeds;
  seeds.push_back(with_selector("application/pdf", test::build_pdf("Fuzzing the PDF text path")));
  const std::string doc =
      "<w:document><w:body><w:p><w:t>fuzz words</w:t></w:p></w:body>"
      "</w:document>";
  const std::string strings = "<sst><si><t>one</t></si><si><t>two</t></si></sst>";
  for (const ZipMethod m :
       {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Lzma, ZipMethod::Xz}) {
    seeds.push_back(
        with_selector(fts::kDocxType, test::build_zip({{"word/document.xml", doc, m}})));
    seeds.push_back(
        with_selector(fts::kXlsxType, test::build_zip({{"xl/sharedStrings.xml", strings, m},
                                                       {"xl/workbook.xml", "<workbook/>", m}})));
  }
  const std::string html = "<html><body><p>caf\xC3\xA9 &amp; <b>bold</b></p></body></html>";
  seeds.push_back(with_selector("text/html", as_bytes(html)));
  seeds.push_back(with_selector("text/xml", as_bytes(html)));
  const std::string json = R"({"a":["x",{"b":"y"}],"n":1.5e3,"u":"\u00e9"})";
  seeds.push_back(with_selector("application/json", as_bytes(json)));
  return seeds;
}

TEST(FtsExtractFuzz, BoundedCorpus) {
  // PDF parsing costs most (poppler allocates a great deal, which the
  // sanitizer builds slow down): fewer mutations of the PDF seed keep the
  // run to seconds there.
  constexpr int kMutationsPerSeed = 300, kMutationsPerPdf = 100;
  std::mt19937_64 rng(20240611);
  for (const Bytes& seed : seed_corpus()) {
    fuzz_one_input(seed.data(), seed.size());
    const bool pdf = seed[0] == selector("application/pdf");
    for (int i = 0; i < (pdf ? kMutationsPerPdf : kMutationsPerSeed); ++i) {
      Bytes input = mutate(seed, rng);
      // Now and then the same bytes go to another extractor.
      if (!input.empty() && rng() % 16 == 0) input[0] = static_cast<std::uint8_t>(rng());
      fuzz_one_input(input.data(), input.size());
    }
  }
  // Random bytes that happen to start like the formats.
  for (const char* prefix : {"%PDF-1.7\n", "PK\x03\x04", "{\"", "<"}) {
    for (int i = 0; i < 100; ++i) {
      Bytes input{static_cast<std::uint8_t>(rng())};
      input.insert(input.end(), prefix, prefix + std::strlen(prefix));
      const std::size_t n = rng() % 512;
      for (std::size_t k = 0; k < n; ++k) input.push_back(static_cast<std::uint8_t>(rng()));
      fuzz_one_input(input.data(), input.size());
    }
  }
}

}  // namespace
}  // namespace halden

// The same target for a libFuzzer build of this file (clang -fsanitize=fuzzer).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return halden::fuzz_one_input(data, size);
}
