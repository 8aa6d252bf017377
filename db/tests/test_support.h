// Support code shared by the engine's tests: temporary directories, hex
// fixtures, whole-file reads and writes, JSON text to values, child
// processes (and killing one after N operations), and injected write failures. Header-only; a test file includes it
// as "test_support.h".
//
// Nothing here checks behaviour of the engine: a helper fails the calling test
// only when the test's own setup goes wrong (a fixture that is not hex, a file
// that cannot be read or written, JSON text that does not parse); the
// child-process runners pass on the failures that their bodies report.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/scan_pool.h"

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

// The relative names and bytes of every file under `dir` (directories with a
// trailing "/" and no bytes, symbolic links as "<name> -> <target>", other
// files that are not regular ones, a named pipe say, as "<name> (special)",
// never opened).
inline std::map<std::string, Bytes> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[name + " -> " + std::filesystem::read_symlink(e.path()).string()];
    } else if (e.is_directory()) {
      out[name + "/"];
    } else if (!e.is_regular_file()) {
      out[name + " (special)"];
    } else {
      out[name] = read_all(e.path());
    }
  }
  return out;
}

// What differs between two `tree_of`s: " name" changed, added or removed.
inline std::string changes(const std::map<std::string, Bytes>& before,
                           const std::map<std::string, Bytes>& after) {
  std::string out;
  for (const auto& [name, content] : after) {
    const auto it = before.find(name);
    if (it == before.end()) {
      out += " " + name + " (added)";
    } else if (it->second != content) {
      out += " " + name;
    }
  }
  for (const auto& [name, content] : before) {
    if (!after.contains(name)) out += " " + name + " (removed)";
  }
  return out;
}

// Makes `data` the whole content of a file: created or cut to nothing and
// written in place (the inode stays; nothing is renamed and nothing flushed).
inline void write_all(const std::filesystem::path& p, ByteView data) {
  auto f = fs::File::open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(f.has_value()) << p << ": " << f.error().to_string();
  ASSERT_TRUE(f->write_all(data).has_value()) << p;
}

// Overwrites `data.size()` bytes of an existing file at `offset`, in place
// (nothing else in the file changes; nothing is flushed).
inline void overwrite_at(const std::filesystem::path& p, std::uint64_t offset, ByteView data) {
  auto f = fs::File::open(p, O_WRONLY);
  ASSERT_TRUE(f.has_value()) << p << ": " << f.error().to_string();
  ASSERT_TRUE(f->pwrite_all(data, offset).has_value()) << p;
}

// One way to damage a file: a byte flipped (its lowest bit), the file cut to
// fewer bytes, or the file removed. `at` counts from the end when negative.
struct FileDamage {
  enum Kind { Flip, Cut, Remove } kind;
  std::int64_t at = 0;  // Flip: the byte; Cut: the new length
};

inline void damage_file(const std::filesystem::path& p, const FileDamage& d) {
  if (d.kind == FileDamage::Remove) {
    ASSERT_TRUE(std::filesystem::remove(p)) << p;
    return;
  }
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(p));
  const std::int64_t at = d.at < 0 ? size + d.at : d.at;
  ASSERT_TRUE(at >= 0 && at < size + (d.kind == FileDamage::Cut)) << p << " at " << d.at;
  if (d.kind == FileDamage::Cut) {
    std::filesystem::resize_file(p, static_cast<std::uintmax_t>(at));
    return;
  }
  Bytes all = read_all(p);
  overwrite_at(p, static_cast<std::uint64_t>(at),
               Bytes{static_cast<std::uint8_t>(all[static_cast<std::size_t>(at)] ^ 1)});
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

// The ids of the threads of this process. The first call starts and joins
// one thread, so that a runtime that starts a helper thread of its own with
// the process's first thread (ThreadSanitizer does) has done so before any
// ids are taken.
inline std::set<std::string> thread_ids() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// The threads alive now that were not among `before`: what a test started
// and did not end. A thread that was alive before and ends meanwhile (one
// the runtime or an earlier test started) does not count.
inline std::size_t threads_started_since(const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const std::string& id : thread_ids()) n += before.contains(id) ? 0 : 1;
  return n;
}

// Sets an environment variable for the life of the object (unset before and
// after when `value` is nullptr).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

// Forks this process after ending the scan pool's workers (its next use
// starts them again). A child forked while another thread runs inherits every
// lock that thread held at that moment, the memory allocator's among them, and
// can hang on its first allocation; the pool's workers, which run on after a
// scan ends, are the threads a test does not know it has. Threads the test
// started itself (an open handle's) are its own to stop before it forks.
inline pid_t fork_alone() {
  if (!scan_pool::stop_workers()) {
    ADD_FAILURE() << "the scan pool's workers could not be stopped before a fork";
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  return pid;
}

// Runs `body` in a forked child process that exits with what `body` returns
// (or with what `body` passes to _exit) and returns that exit code. A child
// that cannot be started or does not exit normally fails the test and gives -1.
inline int exit_code_in_child(const std::function<int()>& body) {
  const pid_t pid = fork_alone();
  if (pid < 0) return -1;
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

// One value of a setting read once per process, and the text the reading
// child prints for it ("capacity=N;").
struct SettingCase {
  const char* text;    // the variable's value; nullptr: unset
  const char* expect;  // expected in the child's standard error
};

// For each case, in a fresh child: sets (or unsets) `var`, reads the setting
// with `read`, changes the variable and reads again. The child prints
// "capacity=<first>;" and passes when the second read gives the first value (a
// later change has no effect). `also` runs before the first read (to set
// other variables that must not leak in). Call from a `FreshChildTest`.
inline void expect_setting_read_once(const char* var, std::uint64_t (*read)(),
                                     std::initializer_list<SettingCase> cases,
                                     void (*also)() = nullptr) {
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.text) {
            setenv(var, c.text, 1);
          } else {
            unsetenv(var);
          }
          if (also) also();
          const auto first = read();
          setenv(var, "777", 1);  // a later change has no effect
          const auto second = read();
          std::fprintf(stderr, "capacity=%llu;", static_cast<unsigned long long>(first));
          std::_Exit(first == second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.expect)
        << (c.text ? c.text : "(absent)");
  }
}

// Runs `body` in a freshly started copy of the test program (gtest's
// "threadsafe" death-test style), so that settings read once per process start
// unread there. The body reports a failure as text ("" when it passed); the
// text is shown and fails the calling test.
inline void expect_in_fresh_process(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) {
          std::fputs(failure.c_str(), stderr);
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs `body` in a forked child (so that anything it changes about its own
// process, a seccomp filter for instance, ends with it) and returns the
// failure text it reports: "" when it passed. The child leaves through _exit,
// running no destructors or exit handlers of the test program. A child that
// does not exit normally gives a text that says so.
inline std::string failure_in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = fork_alone();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const std::string failure = body();
    std::size_t done = 0;
    while (done < failure.size()) {
      const ssize_t n = ::write(pipe_fds[1], failure.data() + done, failure.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // A child that hangs (on a lock another thread held at the fork, say) is
  // killed and reported, rather than holding the test until its time-out.
  constexpr auto kChildLimit = std::chrono::seconds(150);
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  std::string failure;
  bool hung = false;
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    failure.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (hung) return "the child did not finish within 150 s and was killed: " + failure;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally (status " + std::to_string(status) + "): " + failure;
  }
  return failure;
}

// A forked child that reports on a pipe until it is killed: the crash tests
// kill it with SIGKILL in the middle of a stream of acknowledged writes and
// then check that everything it reported survived.
class ReportingChild {
 public:
  // The child runs `body` with the pipe's writing end; `body` is not meant to
  // return (the child leaves with _exit(0) if it does).
  explicit ReportingChild(const std::function<void(int fd)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = fork_alone();
    if (pid_ < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::close(fds[0]);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ReportingChild() {
    if (pid_ > 0) {
      kill();
      (void)wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  // What the child wrote since the last call (waiting for something); empty
  // once the child is gone and everything was read.
  std::string read_some() {
    char buf[4096];
    for (;;) {
      if (fd_ < 0) return {};
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
  }
  // Reads the child's reports, lines "<kind> <number> <number>", until it is
  // gone, passing each to `on_report(kind, a, b)`. False, with a test failure
  // recorded, on a line of another shape or once `on_report` returns false.
  template <typename OnReport>
  bool read_reports(OnReport&& on_report) {
    std::string buffer;
    for (std::string got; !(got = read_some()).empty();) {
      buffer += got;
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        char kind = 0;
        unsigned long long a = 0, b = 0;
        if (std::sscanf(buffer.c_str(), "%c %llu %llu", &kind, &a, &b) != 3) {
          ADD_FAILURE() << "malformed report: " << buffer;
          return false;
        }
        buffer.erase(0, nl + 1);
        if (!on_report(kind, std::uint64_t{a}, std::uint64_t{b})) return false;
      }
    }
    return true;
  }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // Waits for the child to end; its wait status (-1 when there is no child).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Runs `body` in a `ReportingChild` and kills the child with SIGKILL once it
// has sent `kill_after` reports of the kinds listed in `counted` (its
// completed operations): it is then somewhere inside the next ones. Every
// report, those that arrive after the kill included, goes to
// `on_report(kind, a, b)` first, as with `read_reports`. True when the child
// died of the kill; false, with a test failure recorded, when a report was
// malformed or refused by `on_report`, or the child ended by itself.
template <typename OnReport>
bool kill_after_reports(const std::function<void(int fd)>& body, std::string_view counted,
                        std::uint64_t kill_after, OnReport&& on_report) {
  ReportingChild child(body);
  std::uint64_t seen = 0;
  bool killed = false;
  const bool reports_ok = child.read_reports([&](char kind, std::uint64_t a, std::uint64_t b) {
    if (!on_report(kind, a, b)) return false;
    if (counted.find(kind) != std::string_view::npos) ++seen;
    if (!killed && seen >= kill_after) {
      child.kill();
      killed = true;
    }
    return true;
  });
  if (!reports_ok) return false;
  const int status = child.wait();
  if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
    ADD_FAILURE() << "the child ended by itself, status " << status;
    return false;
  }
  return true;
}

// ---- injected write failures ---------------------------------------------------

// The file descriptors of this process that are open on `path`.
inline std::vector<int> fds_open_on(const std::filesystem::path& path) {
  std::vector<int> out;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), link_ec);
    if (!link_ec && link == target) out.push_back(std::stoi(entry.path().filename().string()));
  }
  return out;
}

// The architecture every seccomp filter below checks first.
#if defined(__x86_64__)
inline constexpr std::uint32_t kSeccompArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kSeccompArch = AUDIT_ARCH_AARCH64;
#endif

// What a child reports when `fail_pwrite_on` cannot install its filter; the
// test then skips.
inline constexpr const char* kNoSeccomp = "seccomp filters are not available here";

// From now on every pwrite(2) of this process on one of `fds` fails with EIO.
// Other calls work, pwritev(2) included. Installs nothing and answers false
// where seccomp filters are not available. Irreversible: call it in a child
// process (`failure_in_child`).
inline bool fail_pwrite_on(const std::vector<int>& fds) {
#if defined(__x86_64__) || defined(__aarch64__)
  if (fds.empty() || fds.size() > 200) return false;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pwrite64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The descriptor: the low word of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
  };
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // A match jumps over the remaining comparisons and the allow below.
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fds[i]),
                              static_cast<std::uint8_t>(fds.size() - i), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)));
  sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  (void)fds;
  return false;
#endif
}

// One injected fault: the system call numbered `nr` (a __NR_ constant), made on
// one of the chosen descriptors, fails with error number `err` without being
// carried out; an `err` of 0 makes it return 0 instead (a write that writes
// nothing, for instance).
struct SyscallFault {
  long nr;
  int err;
};

// From now on the calls that `faults` name fail as given when their first
// argument is one of `fds`; all other calls work. Installs nothing and answers
// false where seccomp filters are not available (or for more descriptors or
// faults than one filter can hold). Irreversible: call it in a child process
// (`failure_in_child`).
inline bool fail_syscalls_on(const std::vector<int>& fds, const std::vector<SyscallFault>& faults) {
#if defined(__x86_64__) || defined(__aarch64__)
  const std::size_t nfd = fds.size(), nf = faults.size();
  // Jump offsets are 8 bits: the last call comparison must reach its block.
  if (nfd == 0 || nf == 0 || nfd > 60 || nf > 4) return false;
  // Layout: arch check (3), load number (1), one comparison per fault (nf),
  // allow (1), then per fault a block of: load descriptor, nfd comparisons,
  // allow, the fault's return.
  const std::size_t block = nfd + 3;
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (std::size_t i = 0; i < nf; ++i) {
    // From comparison i (at 4 + i) to block i (at 5 + nf + i * block).
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(faults[i].nr),
                              static_cast<std::uint8_t>(nf + i * (block - 1)), 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const SyscallFault& f : faults) {
    // The descriptor: the low word of the first argument (little-endian).
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    for (std::size_t j = 0; j < nfd; ++j) {
      // A match jumps over the remaining comparisons and the allow below.
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fds[j]),
                                static_cast<std::uint8_t>(nfd - j), 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(
        BPF_RET | BPF_K,
        SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(f.err) & SECCOMP_RET_DATA)));
  }
  sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  (void)fds;
  (void)faults;
  return false;
#endif
}

// ---- counted system calls -----------------------------------------------------

// Counts the calls of one system call whose first argument is a file
// descriptor (getdents64, the call that reads a directory, say), by the path
// the descriptor is open on. Each call goes on unchanged once counted: a
// seccomp filter hands it to the counter's own thread first (a user
// notification), so a call has been counted by the time it returns.
// Irreversible: call `start` in a child process (`failure_in_child`).
class SyscallCounter {
 public:
  // Counts, from now on, the calls numbered `nr` (a __NR_ constant) that this
  // thread and the threads it starts afterwards make; nullptr where seccomp
  // user notifications are not available. The counter's thread, started
  // before the filter, is not filtered; it lives as long as the process, and
  // so does what it counts into, whatever becomes of the returned object.
  static std::unique_ptr<SyscallCounter> start(long nr) {
#if defined(__x86_64__) || defined(__aarch64__)
    auto counts = std::make_shared<Counts>();
    // The counter's thread starts before the filter, which it then lacks.
    std::promise<int> handed;
    std::future<int> handed_fd = handed.get_future();
    std::thread([counts, handed_fd = std::move(handed_fd)]() mutable {
      const int fd = handed_fd.get();
      if (fd >= 0) serve(fd, *counts);
    }).detach();
    const sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kSeccompArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(std::size(filter)),
                       const_cast<sock_filter*>(filter)};
    int fd = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      fd = static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
    }
    handed.set_value(fd);
    if (fd < 0) return nullptr;
    return std::unique_ptr<SyscallCounter>(new SyscallCounter(std::move(counts)));
#else
    (void)nr;
    return nullptr;
#endif
  }

  // The calls counted so far on `path` (as the kernel names the descriptor's
  // file: an absolute path without links).
  std::uint64_t calls_on(const std::filesystem::path& path) const {
    std::lock_guard lock(counts_->mu);
    const auto it = counts_->by_path.find(path.string());
    return it == counts_->by_path.end() ? 0 : it->second;
  }

 private:
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::uint64_t> by_path;
  };

  explicit SyscallCounter(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}

  // Counts each notified call by its descriptor's path, then lets it go on.
  static void serve(int listener, Counts& counts) {
    for (;;) {
      seccomp_notif call;
      std::memset(&call, 0, sizeof call);
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;  // ENOENT: the caller went away
        return;
      }
      const std::string fd_link =
          "/proc/self/fd/" + std::to_string(static_cast<int>(call.data.args[0]));
      char target[PATH_MAX];
      const ssize_t n = ::readlink(fd_link.c_str(), target, sizeof target);
      {
        std::lock_guard lock(counts.mu);
        ++counts.by_path[n > 0 ? std::string(target, static_cast<std::size_t>(n)) : fd_link];
      }
      seccomp_notif_resp go_on;
      std::memset(&go_on, 0, sizeof go_on);
      go_on.id = call.id;
      go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on);
    }
  }

  std::shared_ptr<Counts> counts_;
};

}  // namespace halden::test
