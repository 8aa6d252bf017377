// The RESP2 codec of the Marrow client: requests out, replies in.
//
// Requests
//   Always an array of bulk strings: "*<count>\r\n", then for each argument
//   "$<byte length>\r\n<bytes>\r\n". Numbers are sent as text like any other
//   argument. GET k is the 20 bytes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
//
// Replies
//   One reply is read from a buffered `Reader` (8 KiB of buffer over a
//   `Source`) as a `Reply` that keeps every byte of its strings
//   (`read_reply`), or as a JSON value (`parse_reply`, the same reply with
//   `to_json`):
//
//   line        tag  payload (the rest, trailing CR and LF removed)  value
//   "+OK"       +    the text                                         string
//   "-ERR x"    -    the server's message                             failure (server)
//   ":42"       :    signed 64-bit decimal, optional sign             integer; 0 when it does not read
//   "$3" abc    $    the byte length, then length + 2 bytes           string (invalid UTF-8 as U+FFFD); null when negative
//   "*2" ...    *    the element count, then that many replies        array; null when negative
//
//   A line is the bytes up to and including the next line feed; it must be
//   valid UTF-8. A stream that ends inside a line has cut a reply short. The two bytes after bulk data are
//   consumed unchecked. Bytes beyond one reply stay buffered for the next.
//
// Failures
//   A `Failure` is either the server's own error reply (`Kind::Server`: the
//   stream is still in step, the connection can go on) or a transport failure
//   (`Kind::Transport`: the stream is broken or at an unknown place, and the
//   connection must be dropped):
//
//   "connection closed"                     the stream ended before a reply's first byte
//   "read: <system text>"                   a line could not be read (time-out, reset;
//                                           a time-out sets `timed_out`)
//   "read: stream did not contain valid UTF-8"
//   "read: reply line too long"             a line beyond kMaxLineLength bytes
//   "read: stream ended inside a reply line" the stream ended before a line's line feed
//   "read bulk: <system text>"              bulk data could not be read (as "read: ")
//   "read bulk: failed to fill whole buffer" the stream ended inside bulk data
//   "bad bulk length"                       not a number, or over kMaxBulkLength
//   "bad array length"                      not a number, or over kMaxArrayCount
//   "reply nested too deeply"               arrays nested deeper than json::kMaxDepth
//   "unknown RESP tag: \"<tag>\""           any other first character, in debug form
//
//   Lengths are bounded, and nothing is reserved ahead of the bytes that
//   arrive: bulk data grows as it is read, an array as its elements are, so a
//   faulty server that announces 512 MiB and sends ten bytes costs ten bytes.
//   An error element inside an array fails the whole reply with its message,
//   but the rest of the array is still read, so the stream stays in step.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace halden::app::resp {

inline constexpr std::int64_t kMaxBulkLength = std::int64_t{512} << 20;  // 512 MiB
inline constexpr std::int64_t kMaxArrayCount = std::int64_t{1} << 24;    // 16,777,216
inline constexpr std::size_t kMaxLineLength = std::size_t{512} << 20;
inline constexpr std::size_t kBufferSize = 8192;

struct Failure {
  enum class Kind { Server, Transport };
  Kind kind;
  std::string text;
  // A transport failure because the server was silent for the connection's
  // time-out: no byte of the reply came (the server may still be working on
  // the request), or it took no byte of the request (which was then not
  // written whole, and never runs).
  bool timed_out = false;

  bool transport() const noexcept { return kind == Kind::Transport; }
};

template <class T>
using Result = std::expected<T, Failure>;

// One reply with the bytes of its strings as the server sent them: a bulk
// string need not be UTF-8 (binary values, binary key names).
struct Reply {
  enum class Kind : std::uint8_t { Simple, Bulk, Integer, Null, Array };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;   // Integer
  std::string bytes;          // Simple and Bulk
  std::vector<Reply> items;   // Array

  bool is_text() const noexcept { return kind == Kind::Simple || kind == Kind::Bulk; }
  // Whether the bytes read as UTF-8 exactly (always so for a simple string,
  // whose line was checked).
  bool exact_text() const noexcept;
};

// The reply as JSON: strings as texts (each invalid UTF-8 sequence of a bulk
// string as U+FFFD), integers, null, arrays.
Json to_json(const Reply& reply);

// Appends the request for `args` (at least one) to `out`.
void encode_command(std::span<const std::string_view> args, std::string& out);

// Where a reader's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `n` (> 0) bytes into `buf`: the count read, 0 at the end of
  // the stream, or -1 with errno set.
  virtual ssize_t read_some(char* buf, std::size_t n) = 0;
};

// A connected socket (not owned); an interrupted read is retried, a read
// time-out of the socket is a failure with EAGAIN.
class SocketSource final : public Source {
 public:
  explicit SocketSource(int fd) noexcept : fd_(fd) {}
  ssize_t read_some(char* buf, std::size_t n) override;

 private:
  int fd_;
};

class Reader {
 public:
  explicit Reader(Source& source) noexcept : source_(source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads exactly one complete reply.
  Result<Reply> read_reply() { return parse_at(0); }
  Result<Json> parse_reply();
  // Bytes read from the source that no reply has used yet.
  std::size_t buffered() const noexcept { return end_ - pos_; }

 private:
  Result<Reply> parse_at(int depth);
  Result<std::string_view> read_line();
  // The next `n` bytes into `out`, grown as they arrive.
  Result<void> read_exact(std::size_t n, std::string& out);
  // Refills the empty buffer: the count read, 0 at the end, -1 on an error.
  ssize_t fill();

  Source& source_;
  std::size_t pos_ = 0, end_ = 0;
  std::string line_;  // a line that spans refills
  char buf_[kBufferSize];
};

}  // namespace halden::app::resp
