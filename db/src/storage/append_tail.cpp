// The zero-tail append shared by the write-ahead log and the commit log.
#include "storage/append_tail.h"

#include <algorithm>
#include <vector>

#include "base/crypto.h"

namespace halden::append_tail {

namespace {

constexpr std::size_t kScanChunk = 1 << 20;  // read window of `drop_stale_tail`

}  // namespace

void seal_frame(Bytes& buf, std::size_t head, ByteView rest) {
  seal_frame(buf, head, buf.size(), rest);
}

void seal_frame(Bytes& buf, std::size_t head, std::size_t end, ByteView rest) {
  const ByteView payload(buf.data() + head + kFrameHeadBytes, end - head - kFrameHeadBytes);
  le::store<std::uint32_t>(buf.data() + head, crypto::crc32(rest, crypto::crc32(payload)));
  le::store<std::uint32_t>(buf.data() + head + 4,
                           static_cast<std::uint32_t>(payload.size() + rest.size()));
}

Status drop_stale_tail(const fs::File& file, std::uint64_t end, std::uint64_t& size,
                       bool& checked) {
  if (checked) return {};
  bool stale = false;
  Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, size - end)));
  for (std::uint64_t pos = end; pos < size && !stale;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - pos));
    const std::size_t got = HALDEN_TRY(file.pread(chunk.data(), want, pos));
    // A file shorter than its size at open is cut to the end as well.
    stale = got == 0 || !std::all_of(chunk.begin(), chunk.begin() + static_cast<long>(got),
                                     [](std::uint8_t b) { return b == 0; });
    pos += got;
  }
  if (stale) {
    HALDEN_CHECK(file.truncate(end));
    size = end;
  }
  checked = true;
  return {};
}

Status write_padded(const fs::File& file, const Bytes& buf, std::uint64_t start,
                    std::uint64_t& size) {
  std::vector<ByteView> parts{ByteView(buf)};
  return write_padded(file, parts, start, size);
}

Status write_padded(const fs::File& file, std::vector<ByteView>& parts, std::uint64_t start,
                    std::uint64_t& size) {
  std::uint64_t bytes = 0;
  for (const ByteView p : parts) bytes += p.size();
  const std::uint64_t need = start + bytes;
  std::uint64_t end = need;
  // The batch, then the zero tail out of one shared block of zeros, in one
  // write: the batch's buffer is never grown and zero-filled for it.
  const std::size_t batch_parts = parts.size();
  // A zero tail pays when many small batches fill it: their flushes then
  // write over blocks already on the device and leave the size alone. A batch
  // as long as the smallest tail gains nothing from one: the zeros would be
  // written, and flushed, before the next batches write over them again, and
  // the flush of a grown file costs less than the flush of those zeros. Such a
  // batch grows the file by its own length.
  if (need > size && bytes < kMinTail) {
    static const std::uint8_t kZeros[kMinTail] = {};
    const std::uint64_t step = std::clamp<std::uint64_t>(size, kMinTail, kMaxTail);
    end = std::max((need + kMinTail - 1) / kMinTail * kMinTail, size + step);
    for (std::uint64_t at = need; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMinTail, end - at));
      parts.emplace_back(kZeros, n);
      at += n;
    }
  }
  Status written = file.pwrite_all(parts, start);
  if (!written && end > need) {
    // No room for the zero tail: the batch alone.
    if (Status cut = file.truncate(std::max(start, size)); cut) {
      end = need;
      written = file.pwrite_all(std::span<const ByteView>(parts).first(batch_parts), start);
    }
  }
  if (written) size = std::max(size, end);
  return written;
}

}  // namespace halden::append_tail
