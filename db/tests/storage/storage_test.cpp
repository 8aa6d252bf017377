#include "storage/storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_frameHeaderSize; zstd is linked statically
#include <zstd.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "failing_fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;
using test::from_hex;
using test::read_all;
using test::TempDir;
using test::to_hex;
using test::write_all;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Text that zstd cannot shorten: 20 distinct letters.
const std::string kIncompressible = "qwertyuiopasdfghjklz";

// A new record file starts with a sync mark (a deleted record of 16 bytes):
// its first record follows it.
constexpr std::uint64_t kFirst = 21;
// The sync mark at offset 0: deleted, 16 bytes, "HLSY", its offset, CRC-32.
const char* kMarkAt0Hex = "01 10000000 484c5359 0000000000000000 2f463a1d";

// A stored document in binary JSON: the object {"b":1,"a":[true,"x"]}.
const char* kDocHex =
    "40000002 10000001 10000001 5000000d 20000002 6162 80000002 40000000 10000001 78 5001";

std::shared_ptr<Storage> open_storage(const stdfs::path& p, bool compress = false,
                                      std::shared_ptr<const EncryptionKey> key = nullptr) {
  auto s = Storage::open_with_options(p, std::move(key), compress);
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return s ? *s : nullptr;
}

std::shared_ptr<const EncryptionKey> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return std::make_shared<const EncryptionKey>(k);
}

// A zstd frame written the way streaming compressors write it: no content size.
Bytes zstd_frame_without_size(ByteView plain) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(plain.size()));
  ZSTD_inBuffer in{plain.data(), plain.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  std::size_t rc;
  do {
    rc = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end);
  } while (rc != 0 && !ZSTD_isError(rc));
  ZSTD_freeCCtx(c);
  EXPECT_FALSE(ZSTD_isError(rc));
  out.resize(ob.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

Bytes lz4_frame(ByteView plain) {
  Bytes out(LZ4F_compressFrameBound(plain.size(), nullptr));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), plain.data(), plain.size(), nullptr);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

Bytes repeated(char c, std::size_t n) { return Bytes(n, static_cast<std::uint8_t>(c)); }

// Varied but compressible text, n bytes.
Bytes sample_text(std::size_t n, unsigned seed = 1) {
  Bytes out;
  out.reserve(n);
  unsigned x = seed;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta "};
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 7];
    for (const char* p = w; *p && out.size() < n; ++p) out.push_back(static_cast<std::uint8_t>(*p));
  }
  return out;
}

// ---- payload stages --------------------------------------------------------

TEST(StoragePayload, KeepsACompressedFrameOnlyWhenStrictlyShorter) {
  TempDir dir;
  auto s = open_storage(dir / "c.bdat", /*compress=*/true);

  const Bytes plain20 = bytes_of(kIncompressible);
  EXPECT_EQ(*s->prepare_payload(plain20), plain20);

  const Bytes letters = repeated('a', 1000);
  const Bytes stored = *s->prepare_payload(letters);
  ASSERT_GE(stored.size(), 4u);
  EXPECT_LT(stored.size(), letters.size());
  EXPECT_EQ(to_hex(ByteView(stored).first(4)), "28b52ffd");
  EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), 1000u);
  EXPECT_EQ(*s->decode_payload(stored), letters);

  for (std::size_t n : {0u, 1u, 2u}) {
    const Bytes tiny = repeated('a', n);
    EXPECT_EQ(*s->prepare_payload(tiny), tiny) << n;
  }
}

// The literals section type of a zstd frame's first block (0 raw, 1 RLE,
// 2 Huffman-coded, 3 Huffman with the previous table), or -1 when the first
// block is not a compressed block.
int first_block_literals_type(ByteView frame) {
  const std::size_t header = ZSTD_frameHeaderSize(frame.data(), frame.size());
  if (ZSTD_isError(header) || header + 4 > frame.size()) return -1;
  const std::uint32_t block = frame[header] | frame[header + 1] << 8 | frame[header + 2] << 16;
  if (((block >> 1) & 3) != 2) return -1;
  return frame[header + 3] & 3;
}

// Record-like text, n bytes: field names repeat, values vary.
Bytes record_text(std::size_t n) {
  std::string out;
  unsigned x = 7;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += "{\"name\":\"user " + std::to_string(x % 99991) + "\",\"city\":\"" +
           "LOBTPG"[(x >> 8) % 6] + std::to_string(x % 977) + "\",\"score\":" +
           std::to_string((x >> 4) % 100000) + "}";
  }
  out.resize(n);
  return bytes_of(out);
}

// Documents of up to 16 KiB keep their literals raw (cheap to decode); larger
// ones get Huffman-coded literals. Both read back, as do frames written with
// the library's defaults at the same level.
TEST(StoragePayload, SmallDocumentsAreCompressedWithRawLiterals) {
  TempDir dir;
  auto s = open_storage(dir / "c.bdat", /*compress=*/true);
  const struct {
    std::size_t size;
    int literals;
  } cases[] = {{300, 0}, {Storage::kRawLiteralsMaxBytes, 0}, {Storage::kRawLiteralsMaxBytes + 1, 2},
               {200000, 2}};
  for (const auto& c : cases) {
    const Bytes text = record_text(c.size);
    const Bytes stored = *s->prepare_payload(text);
    ASSERT_LT(stored.size(), text.size()) << c.size;
    EXPECT_EQ(first_block_literals_type(stored), c.literals) << c.size;
    EXPECT_EQ(ZSTD_getFrameContentSize(stored.data(), stored.size()), c.size);
    EXPECT_EQ(*s->decode_payload(stored), text) << c.size;

    Bytes by_default(ZSTD_compressBound(text.size()));
    by_default.resize(ZSTD_compress(by_default.data(), by_default.size(), text.data(), text.size(),
                                    Storage::kZstdLevel));
    EXPECT_EQ(first_block_literals_type(by_default), 2) << c.size;
    EXPECT_EQ(*s->decode_payload(by_default), text) << c.size;
  }
}

TEST(StoragePayload, CompressFlagOffWritesPlainAndStillReadsFrames) {
  TempDir dir;
  const Bytes letters = repeated('a', 1000);
  DocLocation loc;
  {
    auto on = open_storage(dir / "c.bdat", /*compress=*/true);
    loc = *on->append_no_sync(letters);
    EXPECT_LT(loc.len, 1000u);
    ASSERT_TRUE(on->sync().has_value());
  }
  auto off = open_storage(dir / "c.bdat", /*compress=*/false);
  EXPECT_EQ(*off->prepare_payload(letters), letters);
  EXPECT_EQ(*off->read_lockfree(loc), letters);
  const DocLocation plain_loc = *off->append_no_sync(letters);
  EXPECT_EQ(plain_loc.len, 1000u);
  EXPECT_EQ(*off->read_lockfree(plain_loc), letters);
}

TEST(StoragePayload, RecognisesFormsByTheirFirstFourBytes) {
  const Bytes text = sample_text(5000);
  struct Case {
    const char* name;
    Bytes stored;
    Bytes expected;
  } cases[] = {
      {"empty", {}, {}},
      {"3 bytes of the zstd magic", from_hex("28b52f"), from_hex("28b52f")},
      {"3 bytes of the lz4 magic", from_hex("04224d"), from_hex("04224d")},
      {"binary document", from_hex(kDocHex), from_hex(kDocHex)},
      {"json text document", bytes_of("{\"_id\":1}"), bytes_of("{\"_id\":1}")},
      {"zstd frame with size", Bytes(), text},
      {"zstd frame without size", zstd_frame_without_size(text), text},
      {"lz4 frame", lz4_frame(text), text},
      {"lz4 frame expanding far beyond 4x", lz4_frame(repeated('z', 200000)), repeated('z', 200000)},
      {"empty lz4 frame", lz4_frame({}), {}},
      {"empty zstd frame", from_hex("28b52ffd 2000 010000"), {}},
      {"two zstd frames without size",
       [&] {
         Bytes f = zstd_frame_without_size(as_bytes("first "));
         const Bytes g = zstd_frame_without_size(as_bytes("second"));
         f.insert(f.end(), g.begin(), g.end());
         return f;
       }(),
       bytes_of("first second")},
  };
  {
    Bytes framed(ZSTD_compressBound(text.size()));
    framed.resize(ZSTD_compress(framed.data(), framed.size(), text.data(), text.size(), 3));
    cases[5].stored = framed;
  }
  for (const auto& c : cases) {
    auto r = Storage::maybe_decompress(c.stored);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

// Frames declaring their size in every field width, with and without a
// window descriptor, and with a dictionary id (which names no dictionary
// here, so the frame is refused): each decodes to what was compressed.
TEST(StoragePayload, ReadsEveryFormOfDeclaredSize) {
  struct Case {
    std::size_t size;
    int window_log;  // 0: the library's choice (a single segment)
    int field_bytes;
    bool single_segment;
  } cases[] = {
      {0, 0, 1, true},         {1, 0, 1, true},          {255, 0, 1, true},
      {256, 0, 2, true},       {5000, 0, 2, true},       {65791, 0, 2, true},
      {65792, 0, 4, true},     {300000, 0, 4, true},     {5000, 10, 2, false},
      {70000, 10, 4, false},
  };
  for (const Case& c : cases) {
    const Bytes text = sample_text(c.size, 3);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, Storage::kZstdLevel);
    if (c.window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, c.window_log);
    Bytes frame(ZSTD_compressBound(text.size()));
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), text.data(), text.size()));
    ZSTD_freeCCtx(cctx);
    ASSERT_FALSE(ZSTD_isError(frame.size())) << c.size;
    const std::uint8_t d = frame[4];
    const int field = std::array{(d & 0x20) != 0 ? 1 : 0, 2, 4, 8}[d >> 6];
    EXPECT_EQ(field, c.field_bytes) << c.size;
    EXPECT_EQ((d & 0x20) != 0, c.single_segment) << c.size;
    auto plain = Storage::maybe_decompress(frame);
    ASSERT_TRUE(plain.has_value()) << c.size << ": " << plain.error().to_string();
    EXPECT_EQ(*plain, text) << c.size;

    // The same frame claiming dictionary 1 in a one-byte id field.
    Bytes with_dict = frame;
    with_dict[4] |= 0x01;
    with_dict.insert(with_dict.begin() + (c.single_segment ? 5 : 6), 0x01);
    auto r = Storage::maybe_decompress(with_dict);
    ASSERT_FALSE(r.has_value()) << c.size;
    EXPECT_EQ(r.error().text().rfind("zstd: ", 0), 0u) << r.error().text();
  }
}

TEST(StoragePayload, BoundsFramesWithoutADeclaredSize) {
  // The capacity is max(16 x stored length, 65536): 60000 zeros fit although
  // they expand far more than 16 times; a megabyte of zeros does not.
  const Bytes fits = repeated('\0', 60000);
  const Bytes frame_fits = zstd_frame_without_size(fits);
  ASSERT_GT(fits.size(), 16 * frame_fits.size());
  EXPECT_EQ(*Storage::maybe_decompress(frame_fits), fits);

  const Bytes big = repeated('\0', 1 << 20);
  const Bytes frame_big = zstd_frame_without_size(big);
  auto r = Storage::maybe_decompress(frame_big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().text(), "zstd: decompressed data exceeds the limit of 65536 bytes");

  // Larger frames get 16 times their length.
  const Bytes text = sample_text(3 << 20, 7);
  const Bytes frame_text = zstd_frame_without_size(text);
  ASSERT_GT(16 * frame_text.size(), 65536u);
  ASSERT_LT(16 * frame_text.size(), text.size() * 4);
  EXPECT_EQ(*Storage::maybe_decompress(frame_text), text);
}

TEST(StoragePayload, DamagedFramesAreInvalidData) {
  const Bytes text = sample_text(20000);
  Bytes sized(ZSTD_compressBound(text.size()));
  sized.resize(ZSTD_compress(sized.data(), sized.size(), text.data(), text.size(), 3));
  Bytes flipped = sized;
  flipped[sized.size() / 2] ^= 0xFF;
  // Without a content checksum a flipped literal byte would go unnoticed.
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  Bytes lz4_flipped(LZ4F_compressFrameBound(text.size(), &prefs));
  lz4_flipped.resize(
      LZ4F_compressFrame(lz4_flipped.data(), lz4_flipped.size(), text.data(), text.size(), &prefs));
  lz4_flipped[lz4_flipped.size() / 2] ^= 0xFF;

  struct Case {
    const char* name;
    Bytes stored;
    const char* prefix;
  } cases[] = {
      {"zstd magic alone", from_hex("28b52ffd"), "zstd: "},
      {"zstd cut short", Bytes(sized.begin(), sized.end() - 10), "zstd: "},
      {"zstd frame without size cut short",
       [&] {
         Bytes f = zstd_frame_without_size(text);
         f.resize(f.size() - 10);
         return f;
       }(),
       "zstd: "},
      {"zstd with a flipped byte", flipped, "zstd: "},
      {"zstd with trailing garbage",
       [&] {
         Bytes f = sized;
         f.push_back(0x42);
         return f;
       }(),
       "zstd: "},
      // The first frame declares the size of the whole output: a second
      // frame with content has no room.
      {"two zstd frames with sizes",
       [&] {
         Bytes f = sized;
         f.insert(f.end(), sized.begin(), sized.end());
         return f;
       }(),
       "zstd: "},
      // Single-segment frame declaring 2^31 bytes: refused before allocating.
      {"zstd declaring more than 1 GiB", from_hex("28b52ffd e0 0000008000000000 010000"),
       "zstd: declared content size 2147483648 exceeds the limit of 1073741824 bytes"},
      {"zstd declaring more than its blocks can hold", from_hex("28b52ffd e0 40420f0000000000 010000"),
       "zstd: declared content size 1000000 is larger than a frame of 16 bytes can hold"},
      {"lz4 magic alone", from_hex("04224d18"), "lz4: "},
      {"lz4 cut short",
       [&] {
         Bytes f = lz4_frame(text);
         f.resize(f.size() / 2);
         return f;
       }(),
       "lz4: "},
      {"lz4 with a flipped byte", lz4_flipped, "lz4: "},
  };
  for (const auto& c : cases) {
    auto r = Storage::maybe_decompress(c.stored);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.name;
    EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
  }
  // A hand-built single-segment frame with a raw block reads, so the refusals
  // above are about the sizes, not the framing.
  EXPECT_EQ(*Storage::maybe_decompress(from_hex("28b52ffd e0 0500000000000000 290000 68656c6c6f")),
            bytes_of("hello"));
}

TEST(StoragePayload, SealsWithAFreshNonceAndDetectsDamage) {
  TempDir dir;
  auto s = open_storage(dir / "k.bdat", /*compress=*/true, test_key());
  const Bytes doc = from_hex(kDocHex);
  const Bytes a = *s->prepare_payload(doc);
  const Bytes b = *s->prepare_payload(doc);
  EXPECT_EQ(a.size(), doc.size() + 28);  // too short to compress: sealed plain
  EXPECT_NE(a, b);
  EXPECT_EQ(*s->decode_payload(a), doc);
  EXPECT_EQ(*s->decode_payload(b), doc);

  // Compression happens before sealing: the opened bytes are a zstd frame.
  const Bytes letters = repeated('a', 1000);
  const Bytes sealed = *s->prepare_payload(letters);
  const Bytes opened = *test_key()->decrypt(sealed);
  EXPECT_EQ(to_hex(ByteView(opened).first(4)), "28b52ffd");
  EXPECT_EQ(*s->decode_payload(sealed), letters);

  for (std::size_t i = 0; i < a.size(); ++i) {
    Bytes bad = a;
    bad[i] ^= 0x80;
    auto r = s->decode_payload(bad);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error().kind(), ErrorKind::Decryption);
    EXPECT_EQ(r.error().text().rfind("decryption failed: ", 0), 0u) << r.error().text();
  }
  auto short_value = s->decode_payload(Bytes(11));
  ASSERT_FALSE(short_value.has_value());
  EXPECT_EQ(short_value.error().text(), "sealed data too short");
}

TEST(StoragePayload, ThreadsCompressAndDecompressWithTheirOwnContexts) {
  TempDir dir;
  auto s = open_storage(dir / "t.bdat", /*compress=*/true);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (unsigned i = 0; i < 200; ++i) {
        const Bytes plain = sample_text(100 + (i * 37 + t * 11) % 5000, t * 1000 + i);
        auto stored = s->prepare_payload(plain);
        if (!stored) {
          ++failures;
          continue;
        }
        auto back = s->decode_payload(*stored);
        if (!back || *back != plain) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---- the record file -------------------------------------------------------

TEST(Storage, WritesTheRecordFormatByteForByte) {
  TempDir dir;
  const stdfs::path p = dir / "sub" / "dir" / "people.bdat";
  auto s = open_storage(p);
  ASSERT_TRUE(stdfs::exists(p));
  const DocLocation a = *s->append_no_sync(from_hex("2000000000000000"));  // top-level null
  const DocLocation b = *s->append_no_sync(from_hex(kDocHex));
  const DocLocation c = *s->append_no_sync({});
  EXPECT_EQ(a, (DocLocation{21, 8}));
  EXPECT_EQ(b, (DocLocation{34, 37}));
  EXPECT_EQ(c, (DocLocation{76, 0}));
  EXPECT_EQ(s->end_offset(), 81u);
  ASSERT_TRUE(s->mark_deleted_no_sync(b.offset).has_value());
  ASSERT_TRUE(s->sync().has_value());
  EXPECT_EQ(s->end_offset(), 102u);
  EXPECT_EQ(to_hex(read_all(p)),
            "01" "10000000" "484c5359" "0000000000000000" "2f463a1d"  // sync mark
            "00"
            "08000000"
            "2000000000000000"
            "01"
            "25000000"
            "40000002" "10000001" "10000001" "5000000d" "20000002" "6162"
            "80000002" "40000000" "10000001" "78" "5001"
            "00"
            "00000000"
            "01" "10000000" "484c5359" "5100000000000000" "77b5b684");  // sync mark at 81
}

TEST(Storage, RepairsATornTailAtOpen) {
  const Bytes rec1 = from_hex("00 03000000 616263");      // complete, 8 bytes
  const Bytes rec2 = from_hex("01 02000000 6465");        // complete (deleted), 7 bytes
  Bytes torn = from_hex("00 64000000");                   // declares 100 bytes ...
  torn.resize(torn.size() + 40, 0x55);                    // ... holds 40
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A sync mark at `offset` with the magic given in hex.
  auto mark_at = [](std::string_view magic_hex, std::uint64_t offset) {
    Bytes m = from_hex("01 10000000");
    const Bytes magic = from_hex(magic_hex);
    m.insert(m.end(), magic.begin(), magic.end());
    le::append<std::uint64_t>(m, offset);
    le::append<std::uint32_t>(m, crypto::crc32(ByteView(m).subspan(5, 12)));
    return m;
  };
  const Bytes mark0 = from_hex(kMarkAt0Hex);
  // A sync mark at 29 (behind the mark at 0 and rec1), and one whose CRC is off.
  const Bytes mark29 = mark_at("484c5359", 29);
  // Marks as files written before sync marks had a magic of their own hold them.
  const Bytes old_mark0 = mark_at("484c534d", 0), old_mark29 = mark_at("484c534d", 29);
  Bytes bad_mark29 = mark29;
  bad_mark29[20] ^= 1;
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t valid_end;
  } cases[] = {
      {"empty", {}, 0},
      {"1 byte", from_hex("00"), 0},
      {"3 bytes", from_hex("000000"), 0},
      {"4 bytes", from_hex("00000000"), 0},
      // Zeros alone: a new file whose first sync mark was lost.
      {"five zeros", from_hex("00 00000000"), 0},
      {"an empty record, then another", cat({from_hex("00 00000000"), rec1}), 13},
      {"complete records", cat({rec1, rec2}), 15},
      {"record then 4 stray bytes", cat({rec1, from_hex("00010203")}), 8},
      {"last record declares 100 and holds 40", cat({rec1, rec2, torn}), 15},
      {"header cut after the length", cat({rec1, from_hex("00 05000000 61")}), 8},
      // Records behind the last sync mark were never flushed: they go.
      {"records behind the sync mark", cat({mark0, rec1, rec2}), 21},
      {"records before a sync mark", cat({mark0, rec1, mark29, rec2}), 50},
      {"a damaged mark is no mark", cat({mark0, rec1, bad_mark29}), 21},
      {"records behind an old mark", cat({old_mark0, rec1, rec2}), 21},
      {"records before an old mark", cat({old_mark0, rec1, old_mark29, rec2}), 50},
      {"an old mark, then a new one", cat({old_mark0, rec1, mark29, rec2}), 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path p = dir / "t.bdat";
    write_all(p, c.file);
    testing::internal::CaptureStderr();
    auto s = open_storage(p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    // An empty file gets its sync mark.
    const Bytes kept(c.file.begin(), c.file.begin() + static_cast<long>(c.valid_end));
    const Bytes now = c.valid_end == 0 ? mark0 : kept;
    EXPECT_EQ(s->end_offset(), now.size());
    EXPECT_EQ(s->mapped_len(), now.size());
    EXPECT_EQ(read_all(p), now);
    if (c.valid_end == c.file.size()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err, "[halden] " + p.string() + ": truncating torn tail at byte " +
                         std::to_string(c.valid_end) + " (file was " +
                         std::to_string(c.file.size()) + " bytes); the cut bytes are kept in " +
                         p.string() + ".torn-0\n");
      // The cut bytes are kept beside the file.
      EXPECT_EQ(read_all(p.string() + ".torn-0"),
                Bytes(c.file.begin() + static_cast<long>(c.valid_end), c.file.end()));
    }
    // The repaired file takes appends at its valid end.
    const DocLocation loc = *s->append_no_sync(bytes_of("xyz"));
    EXPECT_EQ(loc.offset, now.size());
    EXPECT_EQ(*s->read_lockfree(loc), bytes_of("xyz"));
  }
}

// Behind a damaged or missing last sync mark, with word of the owner's log:
// records are cut only from the first one after which the log accounts for
// every readable document (replays it, or holds it as a write of a
// transaction that did not commit); otherwise they stay as far as they walk
// and a new mark vouches for them. A record of a transaction that did not
// commit goes wherever it lies. What is cut is kept beside the file and named.
TEST(Storage, CutsBehindTheLastMarkOnlyWhatTheLogAccountsFor) {
  const Bytes mark0 = from_hex(kMarkAt0Hex);
  auto rec = [](int id) {
    const std::string text = "{\"_id\":" + std::to_string(id) + "}";
    Bytes r = from_hex("00 09000000");
    r.insert(r.end(), text.begin(), text.end());
    return r;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A mark at 49 (behind mark0, rec 1 and rec 2) whose CRC is off, and the
  // same mark torn after 20 of its 21 bytes.
  Bytes bad_mark = from_hex("01 10000000 484c534d 3100000000000000 00000000");
  const Bytes torn_mark(bad_mark.begin(), bad_mark.end() - 1);
  const Bytes zeros(5, 0);
  const auto uncommitted_line = [](std::uint64_t at, int id) {
    return "the record at byte " + std::to_string(at) + " (document " + std::to_string(id) +
           " of a transaction that did not commit) is kept in ";
  };
  struct Case {
    const char* name;
    Bytes file;
    std::set<std::uint64_t> replayed;
    std::set<std::uint64_t> uncommitted;  // written by transactions that did not commit
    std::uint64_t valid_end;
    std::vector<std::uint64_t> ids;
    std::string line;  // expected in standard error
    std::uint64_t set_aside = 0;  // the offset of a record set aside (0: none)
    std::uint64_t resume_end = 0;  // a resume point the file no longer matches (0: none)
  } cases[] = {
      {"damaged last mark, empty log", cat({mark0, rec(1), rec(2), bad_mark}), {}, {}, 70, {1, 2},
       "they are kept as they walk"},
      {"torn last mark, empty log", cat({mark0, rec(1), rec(2), torn_mark}), {}, {}, 49, {1, 2},
       "the cut bytes are kept in"},
      {"the log replays every record", cat({mark0, rec(1), rec(2)}), {1, 2}, {}, 21, {},
       "truncating torn tail at byte 21"},
      {"the log replays the records behind a damaged mark",
       cat({mark0, rec(1), bad_mark, rec(2)}), {2}, {}, 35, {1}, "truncating torn tail at byte 35"},
      // Records the log knows nothing of and that no trace of a later mark
      // vouches for were never made durable (their log entries were lost
      // with them): they go, named.
      {"the log replays an older record only", cat({mark0, rec(1), rec(2)}), {1}, {}, 21, {},
       "documents lost with them: 2\n"},
      {"zeros, then a record the log does not replay", cat({mark0, rec(1), zeros, rec(3)}), {}, {},
       21, {}, "documents lost with them: 1, 3\n"},
      {"a record behind a damaged mark", cat({mark0, rec(1), bad_mark, rec(3)}), {}, {}, 35, {1},
       "documents lost with them: 3\n"},
      // Records of transactions that did not commit, alone or between
      // replayed ones, go with the cut and are named lost by no one.
      {"a transaction that did not commit", cat({mark0, rec(1), rec(2)}), {}, {1, 2}, 21, {},
       "truncating torn tail at byte 21 (file was 49 bytes)"},
      {"replayed records around one that did not commit", cat({mark0, rec(1), rec(2), rec(3)}),
       {1, 3}, {2}, 21, {}, "truncating torn tail at byte 21"},
      // Before a record the log knows nothing of, one of a transaction that
      // did not commit is set aside on its own.
      {"a record that did not commit before a damaged mark",
       cat({mark0, rec(1), rec(2), bad_mark}), {}, {1}, 70, {2}, uncommitted_line(21, 1), 21},
      // A last mark zeroed whole leaves no trace; a resume point the file no
      // longer matches still says where it ended.
      {"last mark zeroed", cat({mark0, rec(1), rec(2), Bytes(21, 0)}), {}, {}, 21, {},
       "documents lost with them: 1, 2\n"},
      {"last mark zeroed, before a resume point", cat({mark0, rec(1), rec(2), Bytes(21, 0)}), {},
       {}, 49, {1, 2}, "they are kept as they walk", 0, 70},
      {"last mark zeroed, a record behind the resume point",
       cat({mark0, rec(1), Bytes(21, 0), rec(3)}), {}, {}, 35, {1},
       "truncating torn tail at byte 35 (file was 70 bytes)", 0, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path p = dir / "t.bdat";
    write_all(p, c.file);
    const auto log_says = [&](std::optional<std::uint64_t> id, ByteView) {
      if (id && c.replayed.contains(*id)) return Storage::Logged::Replayed;
      if (id && c.uncommitted.contains(*id)) return Storage::Logged::Uncommitted;
      return Storage::Logged::Not;
    };
    const Storage::LogWord log = log_says;
    const Storage::ResumePoint resume{c.resume_end, 0, 0};
    testing::internal::CaptureStderr();
    auto s = Storage::open_with_options(p, nullptr, false, &log,
                                        c.resume_end != 0 ? &resume : nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_THAT(err, testing::HasSubstr(c.line));
    // What did not commit was never there: it is not named lost.
    if (!c.uncommitted.empty()) {
      EXPECT_THAT(err, testing::Not(testing::HasSubstr("lost")));
    }
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE((*s)->for_each_active([&](std::uint64_t id, DocLocation) { ids.push_back(id); }));
    EXPECT_EQ(ids, c.ids);
    const Bytes now = read_all(p);
    Bytes before_cut(c.file.begin(), c.file.begin() + static_cast<long>(c.valid_end));
    if (c.set_aside != 0) {
      // The record set aside is marked deleted in place, and kept whole
      // beside the file.
      EXPECT_EQ(read_all(p.string() + ".torn-0"),
                Bytes(c.file.begin() + static_cast<long>(c.set_aside),
                      c.file.begin() + static_cast<long>(c.set_aside + rec(1).size())));
      before_cut[c.set_aside] = Storage::kStateDeleted;
    }
    EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<long>(c.valid_end)), before_cut);
    // Records kept behind the last mark get a new one.
    const bool kept = c.valid_end > mark0.size();
    EXPECT_EQ(now.size(), c.valid_end + (kept ? mark0.size() : 0));
    EXPECT_EQ((*s)->end_offset(), now.size());
    if (c.valid_end < c.file.size()) {
      // A tail that holds no document the log does not know and no write of
      // a transaction that did not commit is a spare copy (the line says
      // so); any other is kept for good.
      const bool spare = err.find("so older such copies are removed") != std::string::npos;
      EXPECT_EQ(spare, c.uncommitted.empty() && err.find("lost") == std::string::npos) << err;
      EXPECT_EQ(read_all(p.string() + (spare ? ".torn-replayed-0" : ".torn-0")),
                Bytes(c.file.begin() + static_cast<long>(c.valid_end), c.file.end()));
    }
    // The repaired file opens quietly, even with a log that says nothing.
    s->reset();
    const auto no_id = [](std::optional<std::uint64_t>, ByteView) {
      return Storage::Logged::Not;
    };
    const Storage::LogWord none = no_id;
    testing::internal::CaptureStderr();
    auto again = Storage::open_with_options(p, nullptr, false, &none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->end_offset(), now.size());
  }
}

TEST(Storage, ReadsUnflushedRecordsByPositionAndFlushedOnesFromTheMap) {
  TempDir dir;
  const stdfs::path p = dir / "r.bdat";
  auto s = open_storage(p, /*compress=*/true);
  EXPECT_EQ(s->mapped_len(), kFirst);
  const Bytes letters = repeated('q', 4000);
  const DocLocation a = *s->append_no_sync(letters);
  const DocLocation b = *s->append_no_sync(bytes_of(kIncompressible));
  EXPECT_EQ(*s->read_lockfree(a), letters);
  EXPECT_EQ(*s->read_lockfree(b), bytes_of(kIncompressible));
  EXPECT_EQ(s->mapped_len(), kFirst);

  ASSERT_TRUE(s->sync().has_value());
  EXPECT_EQ(s->mapped_len(), s->end_offset());
  EXPECT_EQ(*s->read_lockfree(a), letters);
  EXPECT_EQ(*s->read_lockfree(b), bytes_of(kIncompressible));

  const DocLocation c = *s->append_no_sync(bytes_of("after the flush"));
  EXPECT_LT(s->mapped_len(), s->end_offset());
  EXPECT_EQ(*s->read_lockfree(c), bytes_of("after the flush"));
  ASSERT_TRUE(s->sync().has_value());
  EXPECT_EQ(s->mapped_len(), s->end_offset());
  ASSERT_TRUE(s->sync().has_value());  // nothing new: the map stays

  // Flushed records reopen intact; one never flushed lies behind the last
  // sync mark and is cut at the next open, as a power cut might have torn it.
  const DocLocation d = *s->append_no_sync(bytes_of("unflushed"));
  s.reset();
  testing::internal::CaptureStderr();
  auto again = open_storage(p);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("truncating torn tail"));
  EXPECT_EQ(again->end_offset(), d.offset);
  EXPECT_EQ(*again->read_lockfree(a), letters);
  EXPECT_EQ(*again->read_lockfree(c), bytes_of("after the flush"));
}

// read_into decodes each record into one reused buffer, whatever the record's
// form and whether the map covers it, and agrees with read_lockfree.
TEST(Storage, ReadIntoReusesOneBufferForEveryForm) {
  for (const bool compress : {false, true}) {
    for (const bool sealed : {false, true}) {
      TempDir dir;
      auto s = open_storage(dir / "c.bdat", compress, sealed ? test_key() : nullptr);
      const std::vector<Bytes> payloads = {sample_text(3000, 1), bytes_of(kIncompressible), {},
                                           record_text(500), sample_text(40000, 2)};
      std::vector<DocLocation> locs;
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        locs.push_back(*s->append_no_sync(payloads[i]));
        if (i == 2) {
          ASSERT_TRUE(s->sync().has_value());  // the last two stay unmapped
        }
      }
      Bytes buf;
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        ASSERT_TRUE(s->read_into(locs[i], buf).has_value()) << compress << sealed << i;
        EXPECT_EQ(buf, payloads[i]) << compress << sealed << i;
        EXPECT_EQ(*s->read_lockfree(locs[i]), payloads[i]) << compress << sealed << i;
      }
    }
  }
}

TEST(Storage, RefusesLocationsThatOverflowOrLieOutsideTheFile) {
  TempDir dir;
  auto s = open_storage(dir / "o.bdat");
  ASSERT_TRUE(s->append_no_sync(bytes_of("abc")).has_value());
  ASSERT_TRUE(s->sync().has_value());
  // A read past the end is a fault of the file's read, which names it.
  const std::string short_read =
      "cannot read the record file " + (dir / "o.bdat").string() + ": failed to fill whole buffer";
  struct Case {
    DocLocation loc;
    IoKind kind;
    std::string text;
  } cases[] = {
      {{UINT64_MAX, 0}, IoKind::InvalidData, "document offset overflow"},
      {{UINT64_MAX - 5, 1}, IoKind::InvalidData, "document length overflow"},
      {{UINT64_MAX - 10, 100}, IoKind::InvalidData, "document length overflow"},
      {{0, 100}, IoKind::Other, short_read},
      {{1000, 1}, IoKind::Other, short_read},
  };
  for (const auto& c : cases) {
    auto r = s->read_lockfree(c.loc);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().io_kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
    const DocLocation one[] = {c.loc};
    auto scan = s->for_each_payload(one, [](std::size_t, ByteView) -> Result<bool> { return true; });
    ASSERT_FALSE(scan.has_value());
    EXPECT_EQ(scan.error().text(), c.text);
  }
  EXPECT_EQ(s->read_lockfree({UINT64_MAX, 0}).error().to_string(), "io error: document offset overflow");

  auto mark = s->mark_deleted_no_sync(50);
  ASSERT_FALSE(mark.has_value());
  EXPECT_EQ(mark.error().text(), "deletion mark at byte 50 lies past the end of the record file (50 bytes)");
  EXPECT_EQ(stdfs::file_size(dir / "o.bdat"), 50u);
}

TEST(Storage, ScansLocationsInListOrder) {
  TempDir dir;
  auto s = open_storage(dir / "s.bdat", /*compress=*/true);
  std::vector<Bytes> payloads = {bytes_of("one"), repeated('b', 3000), bytes_of(kIncompressible),
                                 repeated('d', 5000)};
  std::vector<DocLocation> locs;
  for (std::size_t i = 0; i < 2; ++i) locs.push_back(*s->append_no_sync(payloads[i]));
  ASSERT_TRUE(s->sync().has_value());
  for (std::size_t i = 2; i < 4; ++i) locs.push_back(*s->append_no_sync(payloads[i]));
  // Mapped and unmapped, plain and compressed, in a custom order with a repeat.
  const std::vector<std::size_t> order = {3, 0, 2, 1, 0};
  std::vector<DocLocation> list;
  for (std::size_t i : order) list.push_back(locs[i]);

  std::vector<std::pair<std::size_t, Bytes>> seen;
  auto all = s->for_each_payload(list, [&](std::size_t i, ByteView b) -> Result<bool> {
    seen.emplace_back(i, Bytes(b.begin(), b.end()));
    return true;
  });
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(seen.size(), order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    EXPECT_EQ(seen[k].first, k);
    EXPECT_EQ(seen[k].second, payloads[order[k]]);
  }

  std::size_t calls = 0;
  auto stopped = s->for_each_payload(list, [&](std::size_t, ByteView) -> Result<bool> {
    return ++calls < 2;
  });
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(calls, 2u);

  calls = 0;
  auto failed = s->for_each_payload(list, [&](std::size_t, ByteView) -> Result<bool> {
    if (++calls == 3) return fail(Error::Codec("visitor gave up"));
    return true;
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error::Codec("visitor gave up"));
  EXPECT_EQ(calls, 3u);

  auto empty = s->for_each_payload({}, [&](std::size_t, ByteView) -> Result<bool> {
    ADD_FAILURE() << "no location, no call";
    return true;
  });
  EXPECT_TRUE(empty.has_value());
}

TEST(Storage, ScanStopsAtARecordThatDoesNotDecode) {
  TempDir dir;
  const stdfs::path p = dir / "d.bdat";
  std::vector<DocLocation> locs;
  {
    auto s = open_storage(p, /*compress=*/true);
    locs.push_back(*s->append_no_sync(bytes_of("first")));
    locs.push_back(*s->append_no_sync(repeated('x', 2000)));
    locs.push_back(*s->append_no_sync(bytes_of("third")));
    ASSERT_TRUE(s->sync().has_value());
  }
  // Damage the compressed frame of the second record.
  {
    auto f = fs::File::open(p, O_RDWR);
    const std::uint8_t junk[4] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_TRUE(f->pwrite_all(junk, locs[1].offset + 5 + locs[1].len - 6).has_value());
  }
  auto s = open_storage(p);
  std::vector<std::size_t> seen;
  auto r = s->for_each_payload(locs, [&](std::size_t i, ByteView) -> Result<bool> {
    seen.push_back(i);
    return true;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(seen, std::vector<std::size_t>{0});
  EXPECT_FALSE(s->read_lockfree(locs[1]).has_value());
  EXPECT_EQ(*s->read_lockfree(locs[2]), bytes_of("third"));
}

TEST(Storage, RebuildsTheLocationsOfLiveRecords) {
  TempDir dir;
  const stdfs::path p = dir / "a.bdat";
  std::vector<DocLocation> locs;
  {
    auto s = open_storage(p, /*compress=*/true);
    const std::string big_text = "{\"_id\":4,\"pad\":\"" + std::string(3000, 'p') + "\"}";
    const char* docs[] = {
        "{\"_id\":1}",                 // 0: replaced by 5 (deletion mark lost)
        "{\"_id\":2}",                 // 1: marked deleted
        "{\"_id\":3}",                 // 2: state byte 0x07 reads as deleted
        big_text.c_str(),              // 3: compressed
        "{\"_id\":-5}",                // 4: not unsigned: skipped
        "{\"name\":\"no id\"}",        // 5: no _id: skipped
        "{\"_id\":1.0}",               // 6: not an integer: skipped
        "{not json",                   // 7: undecodable: skipped
        "{\"_id\":1,\"v\":2}",         // 8: the later record of id 1
    };
    for (const char* d : docs) locs.push_back(*s->append_no_sync(bytes_of(d)));
    // A binary document whose _id is 18446744073709551615.
    locs.push_back(*s->append_no_sync(
        from_hex("40000001 10000003 20000009 5f6964 50ffffffffffffffff")));
    ASSERT_TRUE(s->mark_deleted_no_sync(locs[1].offset).has_value());
    ASSERT_TRUE(s->sync().has_value());
  }
  {
    auto f = fs::File::open(p, O_RDWR);
    const std::uint8_t seven = 0x07;
    ASSERT_TRUE(f->pwrite_all(ByteView(&seven, 1), locs[2].offset).has_value());
  }
  auto s = open_storage(p);
  std::vector<std::pair<std::uint64_t, DocLocation>> got;
  ASSERT_TRUE(s->for_each_active([&](std::uint64_t id, DocLocation loc) { got.emplace_back(id, loc); })
                  .has_value());
  const std::vector<std::pair<std::uint64_t, DocLocation>> want = {
      {1, locs[0]}, {4, locs[3]}, {1, locs[8]}, {UINT64_MAX, locs[9]}};
  EXPECT_EQ(got, want);
  EXPECT_LT(locs[3].len, 3000u);
}

// A damaged record costs itself only: the rebuild passes over a payload that
// does not decompress, and one without a document, naming their bytes.
TEST(Storage, RebuildPassesOverAPayloadThatDoesNotDecompressAndNamesIt) {
  TempDir dir;
  const stdfs::path p = dir / "f.bdat";
  {
    auto s = open_storage(p);
    ASSERT_TRUE(s->append_no_sync(bytes_of("{\"_id\":1}")).has_value());
    ASSERT_TRUE(s->append_no_sync(from_hex("28b52ffd 00112233")).has_value());
    ASSERT_TRUE(s->append_no_sync(bytes_of("not a document")).has_value());
    ASSERT_TRUE(s->append_no_sync(bytes_of("{\"_id\":2}")).has_value());
    ASSERT_TRUE(s->sync().has_value());
  }
  auto s = open_storage(p);
  std::vector<std::uint64_t> ids;
  testing::internal::CaptureStderr();
  auto r = s->for_each_active([&](std::uint64_t id, DocLocation) { ids.push_back(id); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[halden] " + p.string() + ": 2 live records at bytes 35..67 hold no readable "
            "document with an id; passed over\n");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Storage, SealedRecordsNeedTheirKey) {
  TempDir dir;
  const stdfs::path p = dir / "k.bdat";
  DocLocation loc;
  {
    auto s = open_storage(p, /*compress=*/true, test_key());
    loc = *s->append_no_sync(bytes_of("{\"_id\":9}"));
    EXPECT_EQ(loc.len, 9u + 28u);
    ASSERT_TRUE(s->sync().has_value());
    EXPECT_EQ(*s->read_lockfree(loc), bytes_of("{\"_id\":9}"));
    std::vector<std::uint64_t> ids;
    ASSERT_TRUE(s->for_each_active([&](std::uint64_t id, DocLocation) { ids.push_back(id); }));
    EXPECT_EQ(ids, std::vector<std::uint64_t>{9});
  }
  std::array<std::uint8_t, 32> other{};
  auto wrong = open_storage(p, true, std::make_shared<const EncryptionKey>(other));
  auto r = wrong->read_lockfree(loc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Decryption);
  auto rebuild = wrong->for_each_active([](std::uint64_t, DocLocation) {});
  ASSERT_FALSE(rebuild.has_value());
  EXPECT_EQ(rebuild.error().kind(), ErrorKind::Decryption);
}

// A batch appends what the same payloads appended one by one would: each
// record compressed (when that is shorter) and sealed alike, in order, from
// batches short enough to be prepared in turn to ones prepared on the pool.
TEST(Storage, ABatchStoresEachPayloadAsASingleAppendWould) {
  struct Case {
    bool compress;
    bool sealed;
  };
  for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.compress) + std::to_string(c.sealed));
    for (const std::size_t n : {std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{500}}) {
      TempDir dir;
      const auto key = c.sealed ? test_key() : nullptr;
      auto one = open_storage(dir / "one.bdat", c.compress, key);
      auto many = open_storage(dir / "many.bdat", c.compress, key);
      std::vector<Bytes> payloads;
      for (std::size_t i = 0; i < n; ++i) {
        // Every third payload compresses; the others are too short or random;
        // a few are longer than the batch buffer takes.
        std::string text = "{\"_id\":" + std::to_string(i) + "}";
        if (i % 3 == 0) text += std::string(200 + i, 'x');
        if (i % 3 == 1) text += std::to_string(i * 2654435761u);
        if (i % 50 == 2) {
          std::mt19937 rng(static_cast<unsigned>(i));
          for (int k = 0; k < 20000; ++k) text += static_cast<char>('!' + rng() % 90);
        }
        payloads.push_back(bytes_of(text));
      }
      std::vector<DocLocation> singles;
      for (const Bytes& p : payloads) singles.push_back(*one->append_no_sync(p));
      const std::vector<ByteView> views(payloads.begin(), payloads.end());
      const std::vector<DocLocation> batch = *many->append_many_no_sync(views);
      ASSERT_EQ(batch.size(), n);
      ASSERT_TRUE(many->sync().has_value());
      ASSERT_TRUE(one->sync().has_value());
      if (!c.sealed) {
        // Sealing draws a fresh nonce each time; otherwise the files agree.
        EXPECT_EQ(batch, singles);
        EXPECT_EQ(read_all(dir / "many.bdat"), read_all(dir / "one.bdat"));
      }
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(*many->read_lockfree(batch[i]), payloads[i]) << i;
      }
    }
  }
}

// A payload that does not shrink leaves the compressor as it found it: a long
// payload after it still has its literals compressed (text of 90 letters in
// random order has no repeats to match, only literals that code shorter).
TEST(Storage, APayloadThatDoesNotShrinkLeavesTheNextOneCompressed) {
  TempDir dir;
  auto s = open_storage(dir / "c.bdat", true, nullptr);
  std::mt19937 rng(7);
  std::string letters;
  for (int k = 0; k < 20000; ++k) letters += static_cast<char>('!' + rng() % 90);
  const Bytes incompressible = bytes_of("{\"n\":\"8c2f1a9b\"}");
  ASSERT_EQ(s->append_no_sync(incompressible)->len, incompressible.size());
  const Bytes text = bytes_of(letters);
  const DocLocation loc = *s->append_no_sync(text);
  EXPECT_LT(loc.len, text.size() * 9 / 10);
  EXPECT_EQ(*s->read_lockfree(loc), text);
}

// A write that fails part-way leaves the file at its last complete record.
// The file-size limit makes the kernel refuse the write; it is set in a child
// process so that it binds nothing else.
TEST(Storage, FailedAppendCutsTheFileBack) {
  TempDir dir;
  const stdfs::path p = dir / "w.bdat";
  const int code = test::exit_code_in_child([&]() -> int {
    ::signal(SIGXFSZ, SIG_IGN);
    auto s = Storage::open_with_options(p, nullptr, false);
    if (!s) ::_exit(10);
    if (!(*s)->append_no_sync(bytes_of("kept")).has_value()) ::_exit(11);
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(12);
    auto big = (*s)->append_no_sync(repeated('x', 10000));
    if (big.has_value()) ::_exit(13);
    if (big.error().os_error() != EFBIG) ::_exit(14);
    if ((*s)->end_offset() != kFirst + 9) ::_exit(15);
    if (stdfs::file_size(p) != kFirst + 9) ::_exit(16);
    auto next = (*s)->append_no_sync(bytes_of("next"));
    if (!next || next->offset != kFirst + 9) ::_exit(17);
    ::_exit(0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(to_hex(read_all(p)),
            to_hex(from_hex(kMarkAt0Hex)) + "0004000000" "6b657074" "0004000000" "6e657874");
}

// The record file's write calls, both forms (which one the C library uses for
// pwritev(3) is its own affair).
std::vector<test::SyscallFault> positional_vector_writes(int err) {
  std::vector<test::SyscallFault> faults = {{__NR_pwritev, err}};
#ifdef __NR_pwritev2
  faults.push_back({__NR_pwritev2, err});
#endif
  return faults;
}

// A write that writes nothing (the kernel answering 0) must not be retried for
// ever: the append fails with EIO and the file keeps its last complete record.
TEST(Storage, AWriteThatWritesNothingFailsTheAppend) {
  TempDir dir;
  const stdfs::path p = dir / "z.bdat";
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::alarm(60);  // watchdog: a spinning append kills the child instead of hanging the test
    auto s = Storage::open_with_options(p, nullptr, false);
    if (!s) return "open: " + s.error().to_string();
    if (!(*s)->append_no_sync(bytes_of("kept"))) return "first append failed";
    if (!test::fail_syscalls_on(test::fds_open_on(p), positional_vector_writes(0))) {
      return test::kNoSeccomp;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = (*s)->append_no_sync(bytes_of("never written"));
      if (r) return "an append that wrote nothing succeeded";
      if (r.error().os_error() != EIO) return "unexpected error: " + r.error().to_string();
    }
    if ((*s)->end_offset() != kFirst + 9) return "end offset moved";
    if (!(*s)->mark_deleted_no_sync(kFirst)) return "deletion mark failed";
    return "";
  });
  if (failure == test::kNoSeccomp) GTEST_SKIP() << failure;
  ASSERT_EQ(failure, "");
  EXPECT_EQ(to_hex(read_all(p)), to_hex(from_hex(kMarkAt0Hex)) + "0104000000" "6b657074");
}

// An append fails part-way (the file-size limit admits its header and 3 bytes)
// and the cut back fails too: the leftover bytes stay past the end offset, so
// the store takes no further record until it is reopened, and the reopen cuts
// them as a torn tail.
TEST(Storage, AFailedCutAfterAFailedAppendStopsAppendsUntilReopened) {
  TempDir dir;
  const stdfs::path p = dir / "c.bdat";
  const Bytes keep = bytes_of("{\"_id\":1}");
  const Bytes gone = bytes_of("{\"_id\":2}");
  // The mark at 0, two records, the sync mark that vouches for them.
  const std::uint64_t end = kFirst + 2 * (5 + 9) + 21;
  const std::string refusal =
      "io error: record file " + p.string() +
      " has leftover bytes of a failed append past its end; reopen it";
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    auto s = Storage::open_with_options(p, nullptr, false);
    if (!s) return "open: " + s.error().to_string();
    if (!(*s)->append_no_sync(keep)) return "append 1 failed";
    if (!(*s)->append_no_sync(gone)) return "append 2 failed";
    if (!(*s)->sync()) return "first sync failed";
    if (!test::fail_syscalls_on(test::fds_open_on(p), {{__NR_ftruncate, EIO}})) {
      return test::kNoSeccomp;
    }
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return "getrlimit failed";
    rlimit lim{end + 8, old.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    std::string big = "{\"_id\":3,\"pad\":\"" + std::string(1000, 'x') + "\"}";
    auto failed = (*s)->append_no_sync(bytes_of(big));
    if (failed) return "the append past the size limit succeeded";
    if (failed.error().os_error() != EFBIG) return "append: " + failed.error().to_string();
    if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return "setrlimit failed";
    if (stdfs::file_size(p) != end + 8) return "the leftover bytes are not there";
    if ((*s)->end_offset() != end) return "end offset moved";

    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = (*s)->append_no_sync(bytes_of("{\"_id\":4}"));
      if (refused) return "an append was taken after the failed cut";
      if (refused.error().kind() != ErrorKind::Io || refused.error().io_kind() != IoKind::Other ||
          refused.error().to_string() != refusal) {
        return "refusal: " + refused.error().to_string();
      }
    }
    // Deletion marks, flushes and reads go on.
    if (!(*s)->mark_deleted_no_sync(kFirst + 14)) return "deletion mark failed";
    if (!(*s)->sync()) return "sync failed";
    if ((*s)->mapped_len() != end) return "the map covers the leftover bytes";
    auto r = (*s)->read_lockfree({kFirst, 9});
    if (!r || *r != keep) return "read failed";
    if (stdfs::file_size(p) != end + 8) return "the file changed length";
    return "";
  });
  if (failure == test::kNoSeccomp) GTEST_SKIP() << failure;
  ASSERT_EQ(failure, "");
  // The leftover: the failed record's header (live, 1018 payload bytes) and
  // its first 3 payload bytes.
  const Bytes file = read_all(p);
  ASSERT_EQ(file.size(), end + 8);
  EXPECT_EQ(to_hex(ByteView(file).subspan(end)), "00fa030000" "7b225f");

  auto ids_in = [](Storage& s) {
    std::vector<std::uint64_t> ids;
    EXPECT_TRUE(s.for_each_active([&](std::uint64_t id, DocLocation) { ids.push_back(id); }));
    return ids;
  };
  {
    testing::internal::CaptureStderr();
    auto s = open_storage(p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    EXPECT_EQ(err, "[halden] " + p.string() +
                       ": truncating torn tail at byte 70 (file was 78 bytes); the cut bytes are "
                       "kept in " + p.string() + ".torn-0\n");
    EXPECT_EQ(stdfs::file_size(p), end);
    EXPECT_EQ(ids_in(*s), std::vector<std::uint64_t>{1});
    auto loc = s->append_no_sync(bytes_of("{\"_id\":5}"));
    ASSERT_TRUE(loc.has_value()) << loc.error().to_string();
    EXPECT_EQ(loc->offset, end);
    ASSERT_TRUE(s->sync().has_value());
  }
  auto again = open_storage(p);
  EXPECT_EQ(ids_in(*again), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(again->end_offset(), end + 14 + 21);
}

// A failed flush of the record file is kept, whichever flush it was: every
// later flush fails with it, without flushing again, also once the disk
// works again (a flush that then succeeds would vouch for pages the disk
// may have dropped); a reopened file flushes again.
TEST(Storage, AFailedFlushFailsEveryLaterFlushUntilReopened) {
  struct Case {
    const char* name;
    std::function<Status(Storage&, DocLocation)> flush;
  };
  const std::vector<Case> cases = {
      {"sync", [](Storage& s, DocLocation) { return s.sync(); }},
      {"sync with deletions",
       [](Storage& s, DocLocation at) { return s.sync(std::vector{at.offset}); }},
      {"set aside", [](Storage& s, DocLocation at) { return s.set_aside(std::vector{at}); }},
  };
  const std::string eio = "io error: Input/output error (os error 5)";
  for (const Case& first : cases) {
    SCOPED_TRACE(first.name);
    TempDir dir;
    const stdfs::path p = dir / "f.bdat";
    test::FailingFileSystem disk("f.bdat");
    fs::UseFileSystem use(disk);
    std::shared_ptr<Storage> s = open_storage(p);
    ASSERT_TRUE(s);
    const DocLocation a = *s->append_no_sync(bytes_of("{\"_id\":1}"));
    const DocLocation b = *s->append_no_sync(bytes_of("{\"_id\":2}"));
    ASSERT_TRUE(s->sync());
    const DocLocation c = *s->append_no_sync(bytes_of("{\"_id\":3}"));
    disk.fail_syncs = true;
    Status failed = first.flush(*s, a);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), eio);
    disk.fail_syncs = false;
    const std::string kept = "io error: an earlier flush of the record file " + p.string() +
                             " failed: Input/output error (os error 5); reopen it";
    for (const Case& later : cases) {
      Status again = later.flush(*s, b);
      ASSERT_FALSE(again) << later.name;
      EXPECT_EQ(again.error().to_string(), kept) << later.name;
    }
    // Reads go on.
    EXPECT_EQ(*s->read_lockfree(c), bytes_of("{\"_id\":3}"));
    s.reset();
    s = open_storage(p);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->append_no_sync(bytes_of("{\"_id\":4}")));
    EXPECT_TRUE(s->sync());
  }
}

TEST(Storage, OpenFailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  write_all(dir / "plain-file", bytes_of("x"));
  auto r = Storage::open_with_options(dir / "plain-file" / "c.bdat", nullptr, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "io error: cannot open the record file " +
                                       (dir / "plain-file" / "c.bdat").string() +
                                       ": Not a directory (os error 20)");
}

// Readers go through the map (and by positional read past it) while one
// writer appends, marks records deleted and flushes, remapping the file.
TEST(Storage, ReadersRunWhileTheWriterAppendsAndFlushes) {
  TempDir dir;
  auto s = open_storage(dir / "c.bdat", /*compress=*/true);
  constexpr std::size_t kRecords = 3000;
  std::vector<DocLocation> locs(kRecords);
  std::atomic<std::size_t> published{0};
  auto payload = [](std::size_t i) { return sample_text(50 + (i * 131) % 3000, static_cast<unsigned>(i)); };
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    for (std::size_t i = 0; i < kRecords; ++i) {
      auto loc = s->append_no_sync(payload(i));
      if (!loc) {
        failed = true;
        break;
      }
      locs[i] = *loc;
      published.store(i + 1, std::memory_order_release);
      if (i % 7 == 0 && !s->mark_deleted_no_sync(loc->offset)) failed = true;
      if (i % 50 == 0 && !s->sync()) failed = true;
    }
  });
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      unsigned x = t + 1;
      while (published.load(std::memory_order_acquire) < kRecords && !failed) {
        const std::size_t n = published.load(std::memory_order_acquire);
        if (n == 0) continue;
        x = x * 1664525u + 1013904223u;
        const std::size_t i = x % n;
        auto r = s->read_lockfree(locs[i]);
        if (!r || *r != payload(i)) failed = true;
      }
    });
  }
  std::thread scanner([&] {
    while (published.load(std::memory_order_acquire) < kRecords && !failed) {
      const std::size_t n = published.load(std::memory_order_acquire);
      std::vector<DocLocation> list(locs.begin(), locs.begin() + static_cast<long>(n));
      std::size_t count = 0;
      auto r = s->for_each_payload(list, [&](std::size_t i, ByteView b) -> Result<bool> {
        const Bytes want = payload(i);
        if (!std::equal(b.begin(), b.end(), want.begin(), want.end())) failed = true;
        ++count;
        return true;
      });
      if (!r || count != n) failed = true;
    }
  });
  writer.join();
  for (auto& r : readers) r.join();
  scanner.join();
  EXPECT_FALSE(failed.load());
  ASSERT_TRUE(s->sync().has_value());
  EXPECT_EQ(s->mapped_len(), s->end_offset());
}

// A reader in the middle of decompressing a mapped record holds no lock that
// `sync` needs: the flush maps the new records while the reader is parked
// inside its decode (with the map lock held there, this test deadlocks).
TEST(Storage, SyncRemapsWhileAReaderIsDecompressing) {
  TempDir dir;
  auto s = open_storage(dir / "c.bdat", /*compress=*/true);
  const Bytes text = sample_text(4000);
  const DocLocation loc = *s->append_no_sync(text);
  ASSERT_TRUE(s->sync().has_value());

  static std::barrier<> inside(2), resume(2);
  static thread_local bool parks = false;
  Storage::set_decode_hook_for_testing(+[] {
    if (!parks) return;
    inside.arrive_and_wait();
    resume.arrive_and_wait();
  });
  Result<Bytes> read = Bytes{};
  std::thread reader([&] {
    parks = true;
    read = s->read_lockfree(loc);
  });
  inside.arrive_and_wait();
  const Bytes later = sample_text(3000, 2);
  const DocLocation loc2 = *s->append_no_sync(later);
  ASSERT_TRUE(s->sync().has_value());
  EXPECT_EQ(s->mapped_len(), s->end_offset());
  EXPECT_EQ(*s->read_lockfree(loc2), later);
  resume.arrive_and_wait();
  reader.join();
  Storage::set_decode_hook_for_testing(nullptr);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text);
}

// A compaction renames a new file over the record file while readers of the
// old `Storage` may still be running: they keep reading the old records.
TEST(Storage, AnOpenStorageKeepsReadingAfterItsFileIsReplaced) {
  TempDir dir;
  const stdfs::path p = dir / "x.bdat";
  auto old_store = open_storage(p);
  const DocLocation a = *old_store->append_no_sync(bytes_of("old record"));
  const DocLocation b = *old_store->append_no_sync(bytes_of("unmapped old record"));
  ASSERT_TRUE(old_store->sync().has_value());
  const DocLocation c = *old_store->append_no_sync(bytes_of("read by position"));
  (void)b;
  {
    auto fresh = open_storage(dir / "x.bdat.compact");
    ASSERT_TRUE(fresh->append_no_sync(bytes_of("new")).has_value());
    ASSERT_TRUE(fresh->sync().has_value());
  }
  stdfs::rename(dir / "x.bdat.compact", p);
  EXPECT_EQ(*old_store->read_lockfree(a), bytes_of("old record"));
  EXPECT_EQ(*old_store->read_lockfree(c), bytes_of("read by position"));
  auto reopened = open_storage(p);
  EXPECT_EQ(*reopened->read_lockfree({kFirst, 3}), bytes_of("new"));
}

}  // namespace
}  // namespace halden
