/*
 * Finds an external compiler program and runs it on source text, answering the compiled file in
 * base64. `resolve` takes an explicit non-empty path, or else the first existing entry of a search
 * list: fixed install paths, then paths under HOME, then one per absolute PATH entry.
 * `gannet_compile` writes the source into a fresh private temporary directory and spawns the
 * compiler with "build --portable <source> <output>". It drains both of the compiler's outputs at
 * once, waits for it, then reads the output file back. The directory and everything in it are
 * removed when the command returns, whatever the outcome.
 */
#include "commands/gannet.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text_scan.h"
#include "base64.h"
#include "commands/commands.h"
#include "unique_fd.h"

// The current environment, handed unchanged to the spawned compiler.
extern char** environ;

namespace halden::app::commands::gannet {

namespace {

// Returned by gannet_compile whenever resolve finds nothing: an explicit path that does not exist,
// or no search location that has the file.
constexpr std::string_view kNotFound =
    "gannet compiler not found — build it (`cd ~/source/gannet && go build -o gannet .`) and set "
    "its path";

std::string system_text(int err) { return std::system_category().message(err); }

// A path holding a NUL would be cut short by c_str and name some other file, so it counts as
// missing; stat follows links and accepts any kind of file, a directory included.
bool exists(const std::string& path) {
  struct stat st;
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  // A value that is not valid UTF-8 is treated as unset rather than converted.
  const char* v = ::getenv(name);
  if (v == nullptr || !text_scan::valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

// Order matters because resolve takes the first entry that exists: fixed locations win over HOME,
// and HOME over PATH; a duplicate entry only costs one more stat.
std::vector<std::string> search_list() {
  std::vector<std::string> out = {"/usr/local/bin/gannet", "/opt/homebrew/bin/gannet",
                                  "/usr/bin/gannet"};
  // Only an absolute HOME is used, so no candidate depends on the current directory.
  if (const auto home = env_text("HOME"); home && home->starts_with('/')) {
    for (const char* suffix : {"/go/bin/gannet", "/source/gannet/gannet", "/.local/bin/gannet"}) {
      out.push_back(std::string(*home) + suffix);
    }
  }
  if (const auto path = env_text("PATH")) {
    std::string_view rest = *path;
    // Empty and relative entries are skipped. For example, PATH "/usr/bin::bin:/opt/x/" adds
    // "/usr/bin/gannet" and "/opt/x/gannet", and the trailing slash is not doubled.
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (entry.starts_with('/')) {
        out.push_back(std::string(entry) + (entry.ends_with('/') ? "" : "/") + "gannet");
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return out;
}

// Valid UTF-8 without the white space (Unicode's White_Space) at either end.
std::string_view trim_white_space(std::string_view s) {
  // Works on code points, not bytes, so multi-byte white space such as U+00A0 or U+3000 is trimmed
  // too; a malformed sequence yields a negative code point, which is not white space and stops
  // that end's scan.
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t begin = 0, end = n;
  while (begin < end) {
    std::int32_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (!u_isUWhiteSpace(c)) break;
    begin = i;
  }
  // The backward scan stops at begin, so all-white input ends as an empty view.
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c;
    U8_PREV(p, begin, i, c);
    if (!u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The private directory of one compilation, removed with all it holds.
class PrivateDir {
 public:
  // mkdtemp fills in the XXXXXX in place and creates the directory under a name no other caller
  // holds; failures use the "write temp source" wording the caller reports unchanged.
  static CmdResult<PrivateDir> make() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("write temp source: " + ec.message());
    std::string name = (tmp / "halden_sp_XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected("write temp source: " + system_text(errno));
    return PrivateDir(std::move(name));
  }
  // The moved-from object is left with an empty path, so only one destructor removes the
  // directory; assignment is deleted, so an owner is never overwritten.
  PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);  // failures are not reported
  }
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

CmdResult<void> write_source(const std::string& path, std::string_view source) {
  // O_EXCL and O_NOFOLLOW refuse any file or link already at the path; the loop below resumes
  // after partial writes and EINTR.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected("write temp source: " + system_text(errno));
  while (!source.empty()) {
    const ssize_t n = ::write(fd.get(), source.data(), source.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write temp source: " + system_text(errno));
    }
    source.remove_prefix(static_cast<std::size_t>(n));
  }
  // release() keeps UniqueFd from closing the descriptor a second time, and close's own failure is
  // reported instead of lost.
  if (::close(fd.release()) != 0) return std::unexpected("write temp source: " + system_text(errno));
  return {};
}

// Reads to end of file with no size bound; EINTR retries the read.
CmdResult<std::string> read_output(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected("read compiled bytecode: " + system_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read compiled bytecode: " + system_text(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

struct Finished {
  int status = 0;  // as waitpid(2) gives it
  std::string out, err;
};

// Reads both pipes until both are closed, whichever has data first: a child
// that fills one pipe while the parent waits on the other would never end.
int drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Blocks without a time-out until one of the pipes is readable; a poll failure other than
    // EINTR ends the drain with its errno.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // closed (an error reads as the end)
      }
    }
  }
  return 0;
}

// Runs `argv` with empty standard input and both outputs captured, and waits
// for it; the system's reason when it cannot be started or waited for.
CmdResult<Finished> run(const std::vector<std::string>& argv) {
  auto fail = [](int err) { return std::unexpected("failed to run gannet: " + system_text(err)); };
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 copies onto 1 and 2
  // do not carry the flag, so only those stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // The compiler starts with default signal handling and nothing blocked,
  // whatever this process ignores or blocks.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // SIGPIPE is reset to its default, so an ignored SIGPIPE in this process does not pass to the
  // compiler, and the close of the read ends below can end it.
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so args[0] must be a usable path as resolve returned it; a
  // relative explicit path resolves against the current directory.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  // The parent's write ends must close, or drain would never see end of file, because this process
  // would still hold a writer.
  out_write.reset();
  err_write.reset();

  Finished done;
  // Draining before waitpid matters: waiting first would hang on a child blocked writing into a
  // full pipe.
  const int drained = drain(out_read.get(), err_read.get(), done.out, done.err);
  out_read.reset();  // a child still writing then ends on a broken pipe
  err_read.reset();
  // The child is reaped even when draining failed, and only then is the drain error reported.
  while (::waitpid(pid, &done.status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  if (drained != 0) return fail(drained);
  return done;
}

}  // namespace

std::optional<std::string> resolve(const std::optional<std::string>& explicit_path) {
  // An explicit non-empty path is final: when it does not exist there is no fallback to the search
  // list; an empty string counts as not given.
  if (explicit_path && !explicit_path->empty()) {
    if (exists(*explicit_path)) return explicit_path;
    return std::nullopt;
  }
  for (std::string& candidate : search_list()) {
    if (exists(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

CmdResult<std::optional<std::string>> gannet_detect(std::optional<std::string> gannet_path) {
  auto found = resolve(gannet_path);
  // The path is made valid UTF-8 for the caller, so a path with invalid bytes comes back altered
  // from the one that was found.
  if (found) *found = text_scan::utf8_lossy(*found);
  return found;
}

CmdResult<std::string> gannet_compile(std::string source, std::optional<std::string> gannet_path) {
  auto compiler = resolve(gannet_path);
  if (!compiler) return std::unexpected(std::string(kNotFound));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock before the epoch gives the stem "halden_sp_0"; file names cannot collide anyway, since
  // the directory is new.
  const std::string stem = "halden_sp_" + std::to_string(nanos < 0 ? 0 : nanos);

  auto dir = PrivateDir::make();
  if (!dir) return std::unexpected(std::move(dir).error());
  const std::string source_path = dir->path() + "/" + stem + ".gannet";
  const std::string output_path = dir->path() + "/" + stem + ".gannetc";
  if (auto w = write_source(source_path, source); !w) return std::unexpected(std::move(w).error());

  auto done = run({*compiler, "build", "--portable", source_path, output_path});
  if (!done) return std::unexpected(std::move(done).error());
  // Killed by a signal, or exited with any status but 0, counts as a failed build.
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    // The error output explains a failure; the standard output stands in
    // when the error output is empty (tested before trimming).
    const std::string text = text_scan::utf8_lossy(done->err.empty() ? done->out : done->err);
    // When both outputs are empty, the error text is empty.
    return std::unexpected(std::string(trim_white_space(text)));
  }
  // A compiler that exits 0 without writing the output file fails here as "read compiled
  // bytecode".
  auto bytecode = read_output(output_path);
  if (!bytecode) return std::unexpected(std::move(bytecode).error());
  return base64::encode(*bytecode);
}

}  // namespace halden::app::commands::gannet
