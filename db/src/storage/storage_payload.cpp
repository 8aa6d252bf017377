// Payload compression and sealing of the record file (see storage.h).
#include <lz4frame.h>
// The literal-compression switch is part of zstd's experimental interface;
// the library is linked statically (cmake/Dependencies.cmake).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/storage.h"

namespace halden {
namespace {

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// The calling thread's zstd contexts, created on first use and freed when the
// thread ends. A context serves one call at a time; calls never nest.
class ZstdContexts {
 public:
  ZstdContexts() = default;
  ZstdContexts(const ZstdContexts&) = delete;
  ZstdContexts& operator=(const ZstdContexts&) = delete;
  ~ZstdContexts() {
    ZSTD_freeCCtx(cctx_);
    ZSTD_freeDCtx(dctx_);
  }

  // The compressor is set to the store's level once; the literal mode is set
  // for each payload by `prepare_payload`.
  ZSTD_CCtx* compressor() {
    if (cctx_ == nullptr) {
      cctx_ = ZSTD_createCCtx();
      if (cctx_ == nullptr) fatal("failed to create zstd compressor");
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, Storage::kZstdLevel);
    }
    return cctx_;
  }
  ZSTD_DCtx* decompressor() {
    if (dctx_ == nullptr) {
      dctx_ = ZSTD_createDCtx();
      if (dctx_ == nullptr) fatal("failed to create zstd decompressor");
    }
    return dctx_;
  }

 private:
  ZSTD_CCtx* cctx_ = nullptr;
  ZSTD_DCtx* dctx_ = nullptr;
};

ZstdContexts& thread_contexts() {
  thread_local ZstdContexts contexts;
  return contexts;
}

Error invalid_data(std::string message) {
  return Error::InvalidData(std::move(message));
}

Error zstd_error(std::size_t code) {
  return invalid_data(std::string("zstd: ") + ZSTD_getErrorName(code));
}

// Largest output that `n` frame bytes can describe: every block costs at least
// a 3-byte header and yields at most 128 KiB.
std::uint64_t zstd_output_ceiling(std::size_t n) {
  return (static_cast<std::uint64_t>(n) / 3 + 1) * ZSTD_BLOCKSIZE_MAX;
}

void trim(Bytes& out, std::size_t produced) {
  out.resize(produced);
  // A generous guess that was mostly unused should not stay allocated.
  if (out.capacity() > 2 * produced + 4096) out.shrink_to_fit();
}

// Bytes the zstd decoder may write past the end of a frame's output when it
// has room: it copies in 32-byte strides and takes a slower, careful path for
// every sequence that ends closer than that to the end of its buffer. Giving
// it the room spares that path (about a tenth of decoding a small document).
constexpr std::size_t kZstdSpareBytes = 32;

// The content size a zstd frame header declares, read for the common form
// (no dictionary id, reserved bit clear, a size field present) without a
// call into the library, which reads the header again when it decodes;
// other headers are left to `ZSTD_getFrameContentSize`. The layout: magic
// (4 bytes), descriptor (1), window descriptor (1, absent in single-segment
// frames), dictionary id (0, 1, 2 or 4), content size (0, 1, 2, 4 or 8,
// little-endian; a 2-byte field counts from 256).
unsigned long long zstd_declared_size(ByteView src) noexcept {
  if (src.size() >= 6) {
    const std::uint8_t d = src[4];
    const unsigned size_flag = d >> 6;
    const bool single_segment = (d & 0x20) != 0;
    const bool simple = (d & 0x08) == 0 && (d & 0x03) == 0;
    const std::size_t at = single_segment ? 5 : 6;
    if (simple && (size_flag != 0 || single_segment)) {
      const std::uint8_t* p = src.data() + at;
      switch (size_flag) {
        case 0:
          return p[0];  // single segment: the byte at 5 exists (size >= 6)
        case 1:
          if (src.size() >= at + 2) return le::load<std::uint16_t>(p) + 256ull;
          break;
        case 2:
          if (src.size() >= at + 4) return le::load<std::uint32_t>(p);
          break;
        default:
          if (src.size() >= at + 8) return le::load<std::uint64_t>(p);
          break;
      }
    }
  }
  return ZSTD_getFrameContentSize(src.data(), src.size());
}

// Decodes the zstd frame(s) of `src` into the front of `out`; `produced` is
// set to the output's length. When the frame declares its size, `out` is
// grown (never shrunk) to that size plus `kZstdSpareBytes`, so a buffer
// reused for record after record is allocated and zero-filled only when it
// grows; otherwise `out` is resized to the output.
Status zstd_decompress_front(ByteView src, Bytes& out, std::size_t& produced) {
  ZSTD_DCtx* dctx = thread_contexts().decompressor();
  const unsigned long long declared = zstd_declared_size(src);
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    // Let the library name what is wrong with the frame.
    const std::size_t rc = ZSTD_findFrameCompressedSize(src.data(), src.size());
    if (ZSTD_isError(rc)) return fail(zstd_error(rc));
    return fail(invalid_data("zstd: unreadable frame header"));
  }

  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (declared > Storage::kMaxDecompressedBytes) {
      return fail(invalid_data("zstd: declared content size " + std::to_string(declared) +
                               " exceeds the limit of " +
                               std::to_string(Storage::kMaxDecompressedBytes) + " bytes"));
    }
    if (declared > zstd_output_ceiling(src.size())) {
      return fail(invalid_data("zstd: declared content size " + std::to_string(declared) +
                               " is larger than a frame of " + std::to_string(src.size()) +
                               " bytes can hold"));
    }
    const std::size_t room = static_cast<std::size_t>(declared) + kZstdSpareBytes;
    if (out.size() < room) out.resize(room);
    const std::size_t rc = ZSTD_decompressDCtx(dctx, out.data(), room, src.data(), src.size());
    if (ZSTD_isError(rc)) return fail(zstd_error(rc));
    // Frames after the first may not add to the declared size: with a
    // buffer of exactly that size they would not fit.
    if (rc > declared) return fail(invalid_data("zstd: Destination buffer is too small"));
    produced = rc;
    return {};
  }

  // No declared size (a frame written by streaming compression): decode
  // through the streaming interface into a bounded buffer.
  const std::uint64_t capacity =
      std::min<std::uint64_t>(std::max<std::uint64_t>(16ull * src.size(), 65536),
                              Storage::kMaxDecompressedBytes);
  out.resize(static_cast<std::size_t>(capacity));
  const std::size_t reset = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
  if (ZSTD_isError(reset)) return fail(zstd_error(reset));
  ZSTD_inBuffer in{src.data(), src.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  for (;;) {
    const std::size_t in_before = in.pos, out_before = ob.pos;
    const std::size_t rc = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(rc)) {
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      return fail(zstd_error(rc));
    }
    if (rc == 0 && in.pos == in.size) break;  // last frame complete, input used up
    if (in.pos == in_before && ob.pos == out_before) {
      ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
      if (ob.pos == ob.size) {
        return fail(invalid_data("zstd: decompressed data exceeds the limit of " +
                                 std::to_string(capacity) + " bytes"));
      }
      return fail(invalid_data("zstd: truncated frame"));
    }
  }
  out.resize(ob.pos);
  produced = ob.pos;
  return {};
}

// Decodes the zstd frame(s) of `src` into `out`, which is resized to the
// output (its capacity is reused).
Status zstd_decompress_into(ByteView src, Bytes& out) {
  std::size_t produced = 0;
  HALDEN_CHECK(zstd_decompress_front(src, out, produced));
  out.resize(produced);
  return {};
}

struct Lz4Free {
  void operator()(LZ4F_dctx* d) const noexcept { LZ4F_freeDecompressionContext(d); }
};

Result<Bytes> lz4_decompress(ByteView src) {
  LZ4F_dctx* raw = nullptr;
  const LZ4F_errorCode_t created = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  std::unique_ptr<LZ4F_dctx, Lz4Free> dctx(raw);
  if (LZ4F_isError(created)) {
    return fail(invalid_data(std::string("lz4: ") + LZ4F_getErrorName(created)));
  }
  Bytes out(std::max<std::size_t>(src.size() * 4, 64));
  std::size_t produced = 0, consumed = 0;
  std::size_t hint = 1;
  while (consumed < src.size()) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t dst_len = out.size() - produced;
    std::size_t src_len = src.size() - consumed;
    hint = LZ4F_decompress(dctx.get(), out.data() + produced, &dst_len, src.data() + consumed,
                           &src_len, nullptr);
    if (LZ4F_isError(hint)) return fail(invalid_data(std::string("lz4: ") + LZ4F_getErrorName(hint)));
    produced += dst_len;
    consumed += src_len;
    // No progress with room to spare cannot happen with a sound decoder;
    // guard against looping forever all the same.
    if (dst_len == 0 && src_len == 0 && produced < out.size()) {
      return fail(invalid_data("lz4: decoder made no progress"));
    }
  }
  // The decoder may still hold output after consuming the last input bytes.
  while (hint != 0) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t dst_len = out.size() - produced;
    std::size_t src_len = 0;
    hint = LZ4F_decompress(dctx.get(), out.data() + produced, &dst_len, nullptr, &src_len, nullptr);
    if (LZ4F_isError(hint)) return fail(invalid_data(std::string("lz4: ") + LZ4F_getErrorName(hint)));
    produced += dst_len;
    if (hint != 0 && dst_len == 0) return fail(invalid_data("lz4: truncated frame"));
  }
  trim(out, produced);
  return out;
}

}  // namespace

Result<Bytes> Storage::prepare_payload(ByteView plain) const {
  return prepare_payload(plain, compress_, key_.get());
}

Result<Bytes> Storage::prepare_payload(ByteView plain, bool compress, const EncryptionKey* key) {
  Bytes stored;
  bool compressed = false;
  // A frame is worth keeping only when strictly shorter, so the output buffer
  // is one byte shorter than the input: a frame that does not fit is not kept.
  if (compress && plain.size() > 1) {
    stored.resize(plain.size() - 1);
    ZSTD_CCtx* cctx = thread_contexts().compressor();
    // A compression that failed for want of room (the payload did not
    // shrink) leaves the context inside its frame, where parameters cannot
    // change: without the reset, the next payload on this thread would keep
    // the previous one's literal mode (a long document then kept its
    // literals raw and was stored uncompressed).
    ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
    // Small documents keep their literals raw: decoding a Huffman table costs
    // about 2 µs per frame whatever its size (reading the table description
    // and building the decoding table), which made a document of a few
    // hundred bytes 15 times slower to read than one with raw literals, to
    // save a further 1 to 11% of its size.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_literalCompressionMode,
                           plain.size() <= kRawLiteralsMaxBytes ? ZSTD_ps_disable : ZSTD_ps_auto);
    const std::size_t rc =
        ZSTD_compress2(cctx, stored.data(), stored.size(), plain.data(), plain.size());
    if (!ZSTD_isError(rc) && rc < plain.size()) {
      stored.resize(rc);
      compressed = true;
    }
  }
  if (!compressed) stored.assign(plain.begin(), plain.end());
  if (key != nullptr) return key->encrypt(stored);
  return stored;
}

namespace {

// maybe_decompress into a buffer whose capacity is reused.
Status expand_into(ByteView stored, Bytes& out) {
  if (stored.size() >= 4) {
    const std::uint32_t magic = le::load<std::uint32_t>(stored.data());
    if (magic == Storage::kZstdMagic) return zstd_decompress_into(stored, out);
    if (magic == Storage::kLz4Magic) {
      out = HALDEN_TRY(lz4_decompress(stored));
      return {};
    }
  }
  out.assign(stored.begin(), stored.end());
  return {};
}

}  // namespace

Result<Bytes> Storage::maybe_decompress(ByteView stored) {
  Bytes out;
  HALDEN_CHECK(expand_into(stored, out));
  trim(out, out.size());
  return out;
}

namespace {

// maybe_decompress for a buffer the caller owns: plain bytes are moved out.
Result<Bytes> expand_owned(Bytes&& stored) {
  if (stored.size() >= 4) {
    const std::uint32_t magic = le::load<std::uint32_t>(stored.data());
    if (magic == Storage::kZstdMagic || magic == Storage::kLz4Magic) {
      return Storage::maybe_decompress(stored);
    }
  }
  return std::move(stored);
}

}  // namespace

std::atomic<void (*)()> Storage::decode_hook_{nullptr};

void Storage::set_decode_hook_for_testing(void (*hook)()) noexcept {
  decode_hook_.store(hook, std::memory_order_release);
}

Result<Bytes> Storage::decode_payload(ByteView stored) const {
  Bytes out;
  HALDEN_CHECK(decode_into(stored, out));
  trim(out, out.size());
  return out;
}

Status Storage::decode_into(ByteView stored, Bytes& out) const {
  if (void (*hook)() = decode_hook_.load(std::memory_order_acquire)) hook();
  if (key_) {
    Bytes opened = HALDEN_TRY(key_->decrypt(stored));
    out = HALDEN_TRY(expand_owned(std::move(opened)));
    return {};
  }
  return expand_into(stored, out);
}

Result<ByteView> Storage::decode_view(ByteView stored, Bytes& scratch) const {
  if (key_ != nullptr || stored.size() < 4 || le::load<std::uint32_t>(stored.data()) != kZstdMagic) {
    HALDEN_CHECK(decode_into(stored, scratch));
    return ByteView(scratch);
  }
  if (void (*hook)() = decode_hook_.load(std::memory_order_acquire)) hook();
  std::size_t produced = 0;
  HALDEN_CHECK(zstd_decompress_front(stored, scratch, produced));
  return ByteView(scratch.data(), produced);
}

Result<Bytes> Storage::decode_owned(Bytes&& stored) const {
  if (key_) return expand_owned(HALDEN_TRY(key_->decrypt(stored)));
  return expand_owned(std::move(stored));
}

bool Storage::is_plain(ByteView stored) const noexcept {
  if (key_) return false;
  if (stored.size() < 4) return true;
  const std::uint32_t magic = le::load<std::uint32_t>(stored.data());
  return magic != kZstdMagic && magic != kLz4Magic;
}

}  // namespace halden
