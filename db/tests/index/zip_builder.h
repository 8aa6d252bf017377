// Builds zip archives in memory for the extractor tests, with every
// compression method the extractors read: stored (0), deflate (8), bzip2 (12),
// LZMA (14) and xz (95). Also builds a small one-page PDF with a text line.
#pragma once

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace halden::test {

// Each enumerator's value is the method number written into the headers.
enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Xz = 95 };

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
  // When set, the sizes written in the headers (to build archives that lie).
  std::optional<std::uint32_t> declared_size;
};

// Returns the entry's bytes as they are stored in the archive. Library failures are reported
// through EXPECT_EQ and do not stop the function.
inline Bytes compress_entry(std::string_view data, ZipMethod method) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(data.data());
  switch (method) {
    case ZipMethod::Stored:
      return Bytes(in, in + data.size());
    case ZipMethod::Deflate: {
      z_stream z{};
      // A window of -15 makes zlib write raw deflate without its own header and checksum, the form
      // zip entries hold. Level 6 and memory level 8 are used.
      EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
      // deflateBound is the largest output for this input, so a single Z_FINISH call can end the
      // stream.
      Bytes out(deflateBound(&z, data.size()) + 16);
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      // total_out trims the buffer to the compressed length.
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case ZipMethod::Bzip2: {
      // Leaves room beyond the input size for data bzip2 cannot shrink; len comes back as the
      // compressed length.
      Bytes out(data.size() + data.size() / 100 + 700);
      auto len = static_cast<unsigned>(out.size());
      // Block size 1 (100k), no verbosity and the default work factor.
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                         const_cast<char*>(data.data()),
                                         static_cast<unsigned>(data.size()), 1, 0, 0),
                BZ_OK);
      out.resize(len);
      return out;
    }
    case ZipMethod::Lzma: {
      // LZMA SDK version (2 bytes), property size (2 bytes, little-endian),
      // the 5 property bytes, then the raw LZMA stream with an end marker.
      lzma_options_lzma opt;
      lzma_lzma_preset(&opt, 0);  // a small dictionary keeps readers cheap
      // The filter list ends with the LZMA_VLI_UNKNOWN entry that liblzma requires.
      lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
      std::uint32_t props_size = 0;
      EXPECT_EQ(lzma_properties_size(&props_size, filters), LZMA_OK);
      Bytes props(props_size);
      EXPECT_EQ(lzma_properties_encode(filters, props.data()), LZMA_OK);
      // props_size fills the low byte of the little-endian size field, and its high byte is 0.
      Bytes out = {9, 20, static_cast<std::uint8_t>(props_size), 0};
      out.insert(out.end(), props.begin(), props.end());
      Bytes raw(data.size() + data.size() / 2 + 1024);
      std::size_t pos = 0;
      EXPECT_EQ(
          lzma_raw_buffer_encode(filters, nullptr, in, data.size(), raw.data(), &pos, raw.size()),
          LZMA_OK);
      // Only the pos bytes the encoder wrote are appended.
      out.insert(out.end(), raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(pos));
      return out;
    }
    case ZipMethod::Xz: {
      // lzma_stream_buffer_bound is the worst-case size of a whole xz stream, so the one-call
      // encode fits.
      Bytes out(lzma_stream_buffer_bound(data.size()));
      std::size_t pos = 0;
      // Preset 0 with a CRC64 check; pos ends at the stream's length.
      EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, in, data.size(), out.data(),
                                        &pos, out.size()),
                LZMA_OK);
      out.resize(pos);
      return out;
    }
  }
  // Reached only for a value outside the enumerators, giving no data.
  return {};
}

// Writes the low 16 bits little-endian, as zip fields are stored; higher bits are dropped.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, so 0x04034b50 becomes the bytes 50 4b 03 04.
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A zip archive of the entries, in order, with a central directory.
inline Bytes build_zip(const std::vector<ZipEntry>& entries) {
  // Local headers and data go into out in entry order, while the matching central records collect
  // separately and are appended after the last entry.
  Bytes out, central;
  for (const ZipEntry& e : entries) {
    const Bytes packed = compress_entry(e.data, e.method);
    // The CRC covers the uncompressed data.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // declared_size replaces the uncompressed size in both headers, while the compressed size
    // written is always the real one.
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint16_t flags = e.method == ZipMethod::Lzma ? 0x0002 : 0;  // end marker present
    // The version needed to extract is 20 for stored and deflate entries and 63 for the other
    // methods.
    const std::uint16_t version =
        e.method == ZipMethod::Stored || e.method == ZipMethod::Deflate ? 20 : 63;
    // The offset of this local header, recorded in the central record so readers can find the
    // entry.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, version);
    put16(out, flags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, 0);     // time
    put16(out, 0x21);  // date
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    // Length of the extra field; none is written.
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), packed.begin(), packed.end());

    // The central record repeats the local header's fields and adds the comment, disk, attribute
    // and offset fields.
    put32(central, 0x02014b50);
    put16(central, version);
    put16(central, version);
    put16(central, flags);
    put16(central, static_cast<std::uint16_t>(e.method));
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  // The central directory starts right after the last entry's data.
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  // Disk numbers, both 0 for a single-part archive.
  put16(out, 0);
  put16(out, 0);
  // Counts and sizes are written as 16- and 32-bit fields with no zip64 record, so archives must
  // stay within those ranges.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  // Empty archive comment.
  put16(out, 0);
  return out;
}

// A one-page PDF showing `line` (ASCII, no parentheses or backslashes) in
// Helvetica, with a correct cross-reference table.
inline Bytes build_pdf(std::string_view line) {
  // The line is shown as a PDF literal string, so a parenthesis or backslash in it would end or
  // escape the string.
  const std::string content = "BT /F1 24 Tf 72 700 Td (" + std::string(line) + ") Tj ET";
  // Object i+1 is objects[i], so the references "2 0 R" to "5 0 R" name the pages, page, content
  // and font entries by their position.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each object's byte offset is recorded before it is appended, for the cross-reference table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count includes the free entry 0, which heads the table.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) {
    char buf[32];
    // Each entry is a 10-digit offset, generation 00000 and "n", which comes to 20 bytes per line.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  // startxref gives the byte offset of the xref keyword, and /Root names object 1, the catalog.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

}  // namespace halden::test
