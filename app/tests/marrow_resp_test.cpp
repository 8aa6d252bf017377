// The RESP2 codec against exact byte strings: requests out, every reply tag
// in, read whole and one byte at a time, and the bounds on declared lengths.
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands/marrow_resp.h"
#include "test_support.h"
#include "base/text_scan.h"

namespace halden::app::resp {
namespace {

// Bytes handed out `chunk` at a time, then the end of the stream, or an error
// (`end_errno`, EAGAIN being a socket's read time-out) where it would be.
class ScriptSource final : public Source {
 public:
  ScriptSource(std::string bytes, std::size_t chunk, int end_errno = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), end_errno_(end_errno) {}
  ssize_t read_some(char* buf, std::size_t n) override {
    if (at_ == bytes_.size()) {
      if (end_errno_ == 0) return 0;
      errno = end_errno_;
      return -1;
    }
    const std::size_t take = std::min({n, chunk_, bytes_.size() - at_});
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  int end_errno_;
  std::size_t at_ = 0;
};

// "ok <JSON>", "server <text>" or "transport <text>".
std::string outcome(const Result<Json>& r) {
  if (r) return "ok " + json::write(*r);
  return (r.error().transport() ? "transport " : "server ") + r.error().text;
}

std::string encoded(std::vector<std::string_view> args) {
  std::string out;
  encode_command(args, out);
  return out;
}

TEST(RespEncode, ArraysOfBulkStrings) {
  EXPECT_EQ(encoded({"GET", "k"}), std::string("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"));
  EXPECT_EQ(encoded({"GET", "k"}).size(), 20u);
  EXPECT_EQ(encoded({"SET", "\xC3\xA9", ""}), "*3\r\n$3\r\nSET\r\n$2\r\n\xC3\xA9\r\n$0\r\n\r\n");
  EXPECT_EQ(encoded({"LRANGE", "k", "0", "-1"}),
            "*4\r\n$6\r\nLRANGE\r\n$1\r\nk\r\n$1\r\n0\r\n$2\r\n-1\r\n");
  // Line breaks inside an argument travel as data.
  EXPECT_EQ(encoded({"a\r\nb"}), "*1\r\n$4\r\na\r\nb\r\n");
}

struct Case {
  std::string bytes;
  std::string expect;
  std::size_t left = 0;  // bytes still buffered after the reply
};

// Every case is read with all bytes at hand and again one byte per read.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, kBufferSize}) {
      ScriptSource source(c.bytes, chunk);
      Reader reader(source);
      const std::string shown = json::write(Json(text_scan::utf8_lossy(c.bytes.substr(0, 80))));
      const std::string got = outcome(reader.parse_reply());
      EXPECT_EQ(got.substr(0, 2000), c.expect.substr(0, 2000)) << "bytes " << shown << ", " << chunk << " per read";
      EXPECT_EQ(got.size(), c.expect.size()) << shown;
      // After a transport failure what is left does not matter.
      if (chunk == kBufferSize && !got.starts_with("transport")) {
        EXPECT_EQ(reader.buffered(), c.left) << shown;
      }
    }
  }
}

TEST(RespParse, SimpleStringsErrorsAndIntegers) {
  expect_cases({
      {"+OK\r\n", R"(ok "OK")"},
      {"+\r\n", R"(ok "")"},
      // A line the stream ends inside is cut short: no reply, whatever it
      // would have read as.
      {"+OK", "transport read: stream ended inside a reply line"},
      {"+OK\r", "transport read: stream ended inside a reply line"},
      {":", "transport read: stream ended inside a reply line"},
      {":1", "transport read: stream ended inside a reply line"},
      {"-ERR", "transport read: stream ended inside a reply line"},
      {"$3", "transport read: stream ended inside a reply line"},
      {"*1\r\n:1", "transport read: stream ended inside a reply line"},
      {"+OK\n", R"(ok "OK")"},
      {"+a b\r\r\n", R"(ok "a b")"},  // every trailing CR and LF goes
      {"+caf\xC3\xA9\r\n", "ok \"caf\xC3\xA9\""},
      {"-ERR unknown command 'X'\r\n", "server ERR unknown command 'X'"},
      {"-\r\n", "server "},
      {":42\r\n", "ok 42"},
      {":+7\r\n", "ok 7"},
      {":-12\r\n", "ok -12"},
      {":9223372036854775807\r\n", "ok 9223372036854775807"},
      {":-9223372036854775808\r\n", "ok -9223372036854775808"},
      {":9223372036854775808\r\n", "ok 0"},
      {":12a\r\n", "ok 0"},
      {":-\r\n", "ok 0"},
      {":\r\n", "ok 0"},
      {": 1\r\n", "ok 0"},
      {"+a\r\n+b\r\n", R"(ok "a")", 4},  // the next reply stays buffered
  });
}

TEST(RespParse, BulkStrings) {
  expect_cases({
      {"$3\r\nabc\r\n", R"(ok "abc")"},
      {"$3\r\nabcXY", R"(ok "abc")"},  // the pair after the data is consumed unchecked
      {"$0\r\n\r\n", R"(ok "")"},
      {"$-1\r\n", "ok null"},
      {"$-5\r\n", "ok null"},
      {"$+2\r\nab\r\n", R"(ok "ab")"},
      {"$4\r\na\r\nb\r\n", R"(ok "a\r\nb")"},
      {"$2\r\n\xFF\xFE\r\n", "ok \"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // invalid UTF-8 as U+FFFD
      {"$3\r\n\xE2\x82Z\r\n", "ok \"\xEF\xBF\xBDZ\""},       // one U+FFFD per maximal subpart
      {"$2\r\n\xC3\xA9\r\n", "ok \"\xC3\xA9\""},
      {"$x\r\n", "transport bad bulk length"},
      {"$\r\n", "transport bad bulk length"},
      {"$1.5\r\n", "transport bad bulk length"},
      {"$99999999999999999999\r\n", "transport bad bulk length"},
      {"$536870913\r\n", "transport bad bulk length"},  // over 512 MiB
      {"$3\r\nab", "transport read bulk: failed to fill whole buffer"},
      {"$3\r\nabc", "transport read bulk: failed to fill whole buffer"},
      {"$3\r\nabc\r", "transport read bulk: failed to fill whole buffer"},
      {"$1\r\na\r\n:1\r\n", R"(ok "a")", 4},
  });
}

TEST(RespParse, Arrays) {
  expect_cases({
      {"*-1\r\n", "ok null"},
      {"*0\r\n", "ok []"},
      {"*2\r\n$1\r\na\r\n:5\r\n", R"(ok ["a",5])"},
      {"*3\r\n*2\r\n+x\r\n$-1\r\n*0\r\n*1\r\n*1\r\n:1\r\n", R"(ok [["x",null],[],[[1]]])"},
      {"*2\r\n$2\r\nab\r\n*-1\r\n", R"(ok ["ab",null])"},
      {"*x\r\n", "transport bad array length"},
      {"*\r\n", "transport bad array length"},
      {"*16777217\r\n", "transport bad array length"},
      {"*2\r\n:1\r\n", "transport connection closed"},
      {"*2\r\n$5\r\nab", "transport read bulk: failed to fill whole buffer"},
      // An error element fails the reply with its message; the rest of the
      // array is read all the same, so what follows stays in step.
      {"*3\r\n+OK\r\n-ERR value is not an integer\r\n:1\r\n+next\r\n",
       "server ERR value is not an integer", 7},
      {"*2\r\n*2\r\n-ERR a\r\n-ERR b\r\n-ERR c\r\n", "server ERR a"},
      {"*2\r\n-ERR a\r\n$3\r\nab", "transport read bulk: failed to fill whole buffer"},
  });
}

TEST(RespParse, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "*1\r\n";
    return s + ":1\r\n";
  };
  std::string expect = "1";
  for (int i = 0; i < json::kMaxDepth; ++i) expect = "[" + expect + "]";
  expect_cases({
      {nested(json::kMaxDepth), "ok " + expect},
      {nested(json::kMaxDepth + 1), "transport reply nested too deeply"},
      {nested(100000), "transport reply nested too deeply"},
  });
}

TEST(RespParse, LinesAndTags) {
  expect_cases({
      {"", "transport connection closed"},
      {"\r\n", R"(transport unknown RESP tag: "\r")"},
      {"\n", R"(transport unknown RESP tag: "\n")"},
      {"?x\r\n", R"(transport unknown RESP tag: "?")"},
      {"\"\r\n", R"(transport unknown RESP tag: "\"")"},
      {"\\\r\n", R"(transport unknown RESP tag: "\\")"},
      {"\tx\r\n", R"(transport unknown RESP tag: "\t")"},
      {std::string("\0x\r\n", 4), R"(transport unknown RESP tag: "\0")"},
      {"\x01\r\n", R"(transport unknown RESP tag: "\u{1}")"},
      {"\x7F\r\n", R"(transport unknown RESP tag: "\u{7f}")"},
      {" \r\n", R"(transport unknown RESP tag: " ")"},
      {"'\r\n", R"(transport unknown RESP tag: "'")"},
      {"\xC3\xA9t\xC3\xA9\r\n", "transport unknown RESP tag: \"\xC3\xA9\""},  // é
      {"\xE2\x82\xAC\r\n", "transport unknown RESP tag: \"\xE2\x82\xAC\""},   // €
      {"\xC2\xA0\r\n", R"(transport unknown RESP tag: "\u{a0}")"},            // no-break space
      {"\xCC\x81\r\n", R"(transport unknown RESP tag: "\u{301}")"},          // combining acute
      {"\xE2\x80\xA8\r\n", R"(transport unknown RESP tag: "\u{2028}")"},     // line separator
      {"\xE2\x80\x8B\r\n", R"(transport unknown RESP tag: "\u{200b}")"},     // zero width space
      {"+\xFF\r\n", "transport read: stream did not contain valid UTF-8"},
      {"\xC3\r\n", "transport read: stream did not contain valid UTF-8"},
  });
}

TEST(RespParse, LongLinesAndLargeBulkDataAcrossReads) {
  const std::string text(100'000, 'x');
  std::string data;
  for (int i = 0; i < 70'000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  expect_cases({
      {"+" + text + "\r\n", "ok \"" + text + "\""},
      {"$" + std::to_string(data.size()) + "\r\n" + data + "\r\n", "ok \"" + data + "\""},
      {"$" + std::to_string(data.size()) + "\r\n" + data + "\r\n:7\r\n", "ok \"" + data + "\"", 4},
  });
}

TEST(RespParse, ReadFailuresAndTimeOuts) {
  // A time-out is told apart from other failures: the request may still run.
  const auto timed = [](const Result<Json>& r) { return outcome(r) + (!r && r.error().timed_out ? " (timed out)" : ""); };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "transport read: Resource temporarily unavailable (timed out)"},
      {"+OK", "transport read: Resource temporarily unavailable (timed out)"},
      {"$5\r\nab", "transport read bulk: Resource temporarily unavailable (timed out)"},
      {"$5\r\nabcde", "transport read bulk: Resource temporarily unavailable (timed out)"},
      {"*2\r\n:1\r\n", "transport read: Resource temporarily unavailable (timed out)"},
  };
  for (const auto& [bytes, expect] : cases) {
    ScriptSource source(bytes, 2, EAGAIN);
    Reader reader(source);
    EXPECT_EQ(timed(reader.parse_reply()), expect) << bytes;
  }
  ScriptSource reset("$5\r\nab", kBufferSize, ECONNRESET);
  Reader reader(reset);
  EXPECT_EQ(timed(reader.parse_reply()), "transport read bulk: Connection reset by peer");
  ScriptSource closed("$5\r\nab", kBufferSize);
  Reader cut(closed);
  EXPECT_EQ(timed(cut.parse_reply()), "transport read bulk: failed to fill whole buffer");
}

// The size of this process's address space in bytes.
[[maybe_unused]] std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A faulty server that announces the largest lengths allowed and sends a few
// bytes costs a few bytes: in a child whose address space may grow by only
// 64 MiB, a reader that reserved the declared sizes would fail to allocate.
TEST(RespParse, DeclaredLengthsReserveNothingAhead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  const std::string failure = halden::test::failure_in_child([]() -> std::string {
    const rlimit limit{address_space() + (64u << 20), RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "setrlimit failed";
    std::string out;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"$536870912\r\n0123456789", "transport read bulk: failed to fill whole buffer"},
        {"*16777216\r\n:1\r\n:2\r\n", "transport connection closed"},
        {"*16777216\r\n" + std::string(16, '*') + "\r\n", "transport bad array length"},
    };
    for (const auto& [bytes, expect] : cases) {
      for (const std::size_t chunk : {std::size_t{1}, kBufferSize}) {
        ScriptSource source(bytes, chunk);
        Reader reader(source);
        const std::string got = outcome(reader.parse_reply());
        if (got != expect) out += got + " instead of " + expect + "; ";
      }
    }
    return out;
  });
  EXPECT_EQ(failure, "");
#endif
}

}  // namespace
}  // namespace halden::app::resp
