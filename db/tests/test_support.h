// Support code shared by the engine's tests: temporary directories, hex
// fixtures, whole-file reads and writes, JSON text to values, and child
// processes. Header-only; a test file includes it as "test_support.h".
//
// Nothing here checks behaviour of the engine: a helper fails the calling test
// only when the test's own setup goes wrong (a fixture that is not hex, a file
// that cannot be read or written, JSON text that does not parse).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "bytes.h"
#include "fs.h"
#include "json.h"

namespace halden::test {

// ---- temporary directories ---------------------------------------------------

// A fresh directory below the system's temporary directory, removed with all
// it holds when the object goes away. A directory that cannot be made ends
// the test program at once: nothing may run against a path that was not made.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "halden-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// ---- hex fixtures ------------------------------------------------------------

// Bytes from hexadecimal text in either case. Blanks between digits are
// ignored so that fixtures can group their fields; any other character, or an
// odd number of digits, is a broken fixture and fails the test.
inline Bytes from_hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c == ' ' || c == '\n' || c == '\t') {
      continue;
    } else {
      ADD_FAILURE() << "not a hex digit: '" << c << "' in fixture \"" << text << "\"";
      continue;
    }
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) ADD_FAILURE() << "odd number of hex digits in fixture \"" << text << "\"";
  return out;
}

// Lower-case hex digits, two per byte, nothing between them ("00ff10").
inline std::string to_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Upper-case hex digits, one blank between bytes ("00 FF 10").
inline std::string to_spaced_hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 15]);
  }
  return out;
}

// ---- whole files -------------------------------------------------------------

// The whole content of a file; a file that cannot be read fails the test and
// reads as empty.
inline Bytes read_all(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Bytes();
}

inline std::string read_text(const std::filesystem::path& p) {
  return std::string(as_chars(read_all(p)));
}

// Makes `data` the whole content of a file: created or cut to nothing and
// written in place (the inode stays; nothing is renamed and nothing flushed).
inline void write_all(const std::filesystem::path& p, ByteView data) {
  auto f = fs::File::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value()) << p << ": " << f.error().to_string();
  ASSERT_TRUE(f->write_all(data).has_value()) << p;
}

// ---- JSON ----------------------------------------------------------------------

// The value of a JSON text the test writes itself; text that does not parse
// fails the test and gives null.
inline Json parse_json(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : Json();
}

// ---- child processes -----------------------------------------------------------

// Runs `body` in a forked child process that exits with what `body` returns
// (or with what `body` passes to _exit) and returns that exit code. A child
// that cannot be started or does not exit normally fails the test and gives -1.
inline int exit_code_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return -1;
  }
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the child process did not exit normally (wait status " << status << ")";
    return -1;
  }
  return WEXITSTATUS(status);
}

// Fixture for tests whose EXPECT_EXIT children must each start as a fresh
// process (settings read once per process): the "threadsafe" style runs the
// test program anew for every child instead of forking the current one.
class FreshChildTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace halden::test
