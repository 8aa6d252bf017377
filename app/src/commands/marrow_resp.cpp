/*
 * Encodes a request as an array of bulk strings and decodes one reply at a time from a `Reader`
 * that buffers bytes of a `Source`. `parse_at` reads a line with `read_line`, splits it into tag
 * and payload, and calls itself for each element of an array. It reads bulk data with
 * `read_exact`. `pos_` and `end_` mark the unread part of `buf_` across all these calls, so bytes
 * beyond one reply stay buffered for the next. A line returned by `read_line` points into `buf_`
 * or `line_`, so it is valid only until the next read.
 */
#include "commands/marrow_resp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include "base/text_scan.h"
#include "debug_quoted.h"

namespace halden::app::resp {

namespace {

void append_decimal(std::string& out, std::uint64_t v) {
  // A 64-bit unsigned value has at most 20 decimal digits, so `to_chars` never runs out of room.
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// An optional sign, then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = text_scan::decimal_u64(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;  // |INT64_MIN|
  // A negative number may reach 2^63 and a positive one only 2^63 - 1: "-9223372036854775808" is
  // accepted, "9223372036854775808" is not.
  if (*magnitude > (negative ? kMax : kMax - 1)) return std::nullopt;
  // The unsigned subtraction wraps, so a magnitude of 2^63 becomes INT64_MIN after the conversion
  // rather than overflowing a signed negation.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

Failure transport(std::string text) { return {Failure::Kind::Transport, std::move(text)}; }

std::string system_text(int err) { return std::system_category().message(err); }

// A read of the source that failed with `err` (errno): a socket's read
// time-out gives EAGAIN.
Failure read_failure(std::string_view what, int err) {
  Failure f = transport(std::string(what) + ": " + system_text(err));
  f.timed_out = err == EAGAIN || err == EWOULDBLOCK;
  return f;
}

// The end of the stream, or an error, while reading bulk data.
Failure bulk_failure(ssize_t r) {
  // A count of 0 is the end of the stream, which sets no errno; otherwise errno still holds the
  // read's error.
  return r == 0 ? transport("read bulk: failed to fill whole buffer") : read_failure("read bulk", errno);
}

}  // namespace

void encode_command(std::span<const std::string_view> args, std::string& out) {
  out += '*';
  append_decimal(out, args.size());
  out += "\r\n";
  for (const std::string_view arg : args) {
    out += '$';
    append_decimal(out, arg.size());
    out += "\r\n";
    out += arg;
    out += "\r\n";
  }
}

ssize_t SocketSource::read_some(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd_, buf, n, 0);
    // Only an interrupted read is retried; any other error goes back with errno as `recv` set it.
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t Reader::fill() {
  // Resetting first leaves the buffer empty when the read fails or the stream ends, so callers
  // call this only once every buffered byte has been used.
  pos_ = end_ = 0;
  const ssize_t r = source_.read_some(buf_, kBufferSize);
  if (r > 0) end_ = static_cast<std::size_t>(r);
  return r;
}

Result<std::string_view> Reader::read_line() {
  std::string_view line;
  const char* lf = static_cast<const char*>(std::memchr(buf_ + pos_, '\n', end_ - pos_));
  if (lf != nullptr) {
    // The whole line is buffered: read it in place.
    const std::size_t n = static_cast<std::size_t>(lf - (buf_ + pos_)) + 1;
    line = std::string_view(buf_ + pos_, n);
    pos_ += n;
  } else {
    // The partial line is copied out because `fill` overwrites `buf_`.
    line_.assign(buf_ + pos_, end_ - pos_);
    pos_ = end_;
    for (;;) {
      const ssize_t r = fill();
      if (r < 0) return std::unexpected(read_failure("read", errno));
      if (r == 0) {
        // Nothing of this reply arrived at all, so the server closed the stream between replies.
        if (line_.empty()) return std::unexpected(transport("connection closed"));
        // A line the stream ends inside is cut short, not a reply: ":" may
        // have been the start of ":1", "+do" of "+done".
        return std::unexpected(transport("read: stream ended inside a reply line"));
      }
      lf = static_cast<const char*>(std::memchr(buf_, '\n', end_));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - buf_) + 1 : end_;
      // The limit is checked before appending, so `line_` never grows beyond kMaxLineLength.
      if (line_.size() + take > kMaxLineLength) {
        return std::unexpected(transport("read: reply line too long"));
      }
      line_.append(buf_, take);
      // Bytes after the line feed stay buffered for whatever reads next.
      pos_ = take;
      if (lf != nullptr) break;
    }
    line = line_;
  }
  // The check covers the whole line, tag included, which `parse_at` relies on when it measures the
  // tag.
  if (!text_scan::valid_utf8(line)) {
    return std::unexpected(transport("read: stream did not contain valid UTF-8"));
  }
  return line;
}

Result<void> Reader::read_exact(std::size_t n, std::string& out) {
  out.clear();
  const std::size_t first = std::min(n, end_ - pos_);
  out.append(buf_ + pos_, first);
  pos_ += first;
  std::size_t want = n - first;
  while (want > 0) {
    // A short remainder goes through the buffer, so bytes that follow the data (its CR LF, the
    // next reply) stay buffered.
    if (want < kBufferSize) {
      const ssize_t r = fill();
      if (r <= 0) return std::unexpected(bulk_failure(r));
      const std::size_t take = std::min(want, end_);
      out.append(buf_, take);
      pos_ = take;
      want -= take;
      continue;
    }
    // Large data goes straight into the string, which grows at most to twice
    // what has arrived: a declared length alone reserves nothing.
    const std::size_t grow = std::min(want, std::max(kBufferSize, out.size()));
    const std::size_t old = out.size();
    out.resize(old + grow);
    const ssize_t r = source_.read_some(out.data() + old, grow);
    if (r <= 0) return std::unexpected(bulk_failure(r));
    // A short read just shrinks the string back to what arrived.
    out.resize(old + static_cast<std::size_t>(r));
    want -= static_cast<std::size_t>(r);
  }
  return {};
}

Result<Json> Reader::parse_reply() {
  auto reply = read_reply();
  if (!reply) return std::unexpected(std::move(reply).error());
  return to_json(*reply);
}

bool Reply::exact_text() const noexcept { return kind != Kind::Bulk || text_scan::valid_utf8(bytes); }

Json to_json(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Simple:
      return Json(std::string_view(reply.bytes));
    case Reply::Kind::Bulk:
      if (text_scan::valid_utf8(reply.bytes)) return Json(std::string_view(reply.bytes));
      return Json(text_scan::utf8_lossy(reply.bytes));
    case Reply::Kind::Integer:
      return Json(static_cast<long long>(reply.integer));
    case Reply::Kind::Null:
      return Json();
    case Reply::Kind::Array: {
      JsonArray items;
      items.reserve(reply.items.size());
      for (const Reply& item : reply.items) items.push_back(to_json(item));
      return Json(std::move(items));
    }
  }
  // Reached only by a kind outside the enumerators; it gives null.
  return Json();
}

Result<Reply> Reader::parse_at(int depth) {
  auto line = read_line();
  if (!line) return std::unexpected(std::move(line).error());
  // The tag is the line's first character, which may take several bytes.
  const auto* first = reinterpret_cast<const unsigned char*>(line->data());
  // The line is valid UTF-8, so the sequence is complete. A multi-byte tag matches no case and is
  // reported whole.
  const std::size_t tag_size =
      *first < 0x80 ? 1 : text_scan::utf8_sequence(first, first + line->size());
  const std::string_view tag = line->substr(0, tag_size);
  std::string_view payload = line->substr(tag_size);
  // Every trailing CR and LF goes, so "+OK\r\r\n" gives "OK".
  while (!payload.empty() && (payload.back() == '\r' || payload.back() == '\n')) {
    payload.remove_suffix(1);
  }

  Reply out;
  switch (tag.size() == 1 ? tag.front() : '\0') {
    case '+':
      out.kind = Reply::Kind::Simple;
      out.bytes = payload;
      return out;
    case '-':
      return std::unexpected(Failure{Failure::Kind::Server, std::string(payload)});
    case ':':
      out.kind = Reply::Kind::Integer;
      // A payload that does not parse, such as ":abc", gives 0 rather than a failure.
      out.integer = parse_i64(payload).value_or(0);
      return out;
    case '$': {
      const auto length = parse_i64(payload);
      if (!length || *length > kMaxBulkLength) return std::unexpected(transport("bad bulk length"));
      // "$-1" (any negative length) leaves `out` at its default kind, Null, and reads no data.
      if (*length < 0) return out;
      out.kind = Reply::Kind::Bulk;
      if (auto r = read_exact(static_cast<std::size_t>(*length), out.bytes); !r) {
        return std::unexpected(std::move(r).error());
      }
      // The terminating pair, consumed unchecked.
      for (int i = 0; i < 2; ++i) {
        // The pair may lie beyond the buffered bytes, so an empty buffer is refilled before each
        // byte.
        if (pos_ == end_) {
          if (const ssize_t r = fill(); r <= 0) return std::unexpected(bulk_failure(r));
        }
        ++pos_;
      }
      return out;
    }
    case '*': {
      const auto count = parse_i64(payload);
      if (!count || *count > kMaxArrayCount) return std::unexpected(transport("bad array length"));
      if (*count < 0) return out;
      // The depth limit applies only to arrays that carry elements; a null array passes at any
      // depth.
      if (depth >= json::kMaxDepth) return std::unexpected(transport("reply nested too deeply"));
      out.kind = Reply::Kind::Array;
      std::optional<Failure> server_error;
      for (std::int64_t i = 0; i < *count; ++i) {
        auto item = parse_at(depth + 1);
        if (!item) {
          // A transport failure stops at once, since the stream's place is no longer known.
          if (item.error().transport()) return std::unexpected(std::move(item).error());
          // The first error element decides the reply; the rest of the array
          // is read all the same, so the next reply starts where it should.
          if (!server_error) server_error = std::move(item).error();
          continue;
        }
        // Once an error element has been seen, later elements are read only to stay in step, not
        // kept.
        if (!server_error) out.items.push_back(std::move(*item));
      }
      if (server_error) return std::unexpected(std::move(*server_error));
      return out;
    }
    default:
      return std::unexpected(transport("unknown RESP tag: " + debug_quoted(tag)));
  }
}

}  // namespace halden::app::resp
