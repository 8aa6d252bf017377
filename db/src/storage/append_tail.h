// append_tail: appending framed records at the end of a log file that is
// grown ahead of them with zeros. Shared by the collections' write-ahead log
// (wal.cpp) and the commit log (tx_log.cpp), which call it with their own
// file, end and size, under their own lock; it holds no state.
//
// A frame is u32 CRC-32 of the payload, u32 payload length (both
// little-endian), then the payload. Each batch of frames is written at the
// end of the log's valid frames; when a batch shorter than 64 KiB reaches
// past the file's size, the write carries a zero tail that grows the file by
// its size (64 KiB at least, 4 MiB at most) in whole 64 KiB units, so that
// most small appends leave the size unchanged and growth gets rarer as the
// file grows. A longer batch grows the file by its own length. Readers stop at the
// first frame that is not whole and valid, so the zeros read as the log's
// end. Anything else behind the valid frames (a write torn by a crash) is cut
// off before the first write after open, so that new frames never follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fs.h"

namespace halden::append_tail {

inline constexpr std::size_t kFrameHeadBytes = 8;
inline constexpr std::uint64_t kMinTail = 64 << 10;  // smallest growth of the file
inline constexpr std::uint64_t kMaxTail = 4 << 20;   // largest growth of the file

// Fills in the head of the frame that starts at `head` of `buf` and runs to
// its end (`kFrameHeadBytes` reserved, then the payload, below 4 GiB): the
// payload's CRC-32, then its length. A payload whose last bytes `rest` are
// written from elsewhere, right after `buf`, counts them too.
void seal_frame(Bytes& buf, std::size_t head, ByteView rest = {});
// The same for a frame whose own bytes in `buf` end at `end` rather than at
// the end of `buf` (frames sealed after later frames were added).
void seal_frame(Bytes& buf, std::size_t head, std::size_t end, ByteView rest);

// Before the first write after open (`checked` false): when [end, size) of
// `file` holds anything but zeros, or the file ends before `size`, cuts the
// file to `end` and sets `size` to it. Sets `checked` once done; a failed
// read or cut leaves it unset.
Status drop_stale_tail(const fs::File& file, std::uint64_t end, std::uint64_t& size, bool& checked);

// Writes `buf` at `start` of `file`, whose size is `size`. When the write
// reaches past `size` and `buf` is shorter than `kMinTail`, the zero tail
// follows `buf` in the same write; should
// that write fail, the file is cut back to its size and `buf` written alone.
// On success `size` covers what was written; on failure it is unchanged and
// the caller cuts the partly written batch off.
Status write_padded(const fs::File& file, const Bytes& buf, std::uint64_t start,
                    std::uint64_t& size);
// The same for a batch gathered from `parts`, written one after another; the
// zero tail's parts are appended to `parts` for the write.
Status write_padded(const fs::File& file, std::vector<ByteView>& parts, std::uint64_t start,
                    std::uint64_t& size);

}  // namespace halden::append_tail
