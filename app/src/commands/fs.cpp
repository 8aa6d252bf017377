// commands::fs: files the user picked in a native dialog, at the path exactly
// as the page passes it.
//
// Reading: the size the system reports for the path (symbolic links
// followed) is tested against the limit before anything is read
// ("file is <MiB> MiB — larger than the 64 MiB import limit" / "... 128 MiB
// upload limit", MiB being the size shifted right by 20 bits). Only regular
// files are read ("read <path>: not a regular file"): a directory, a pipe or
// a device could block the application or never end. The file is opened
// without blocking, its size is tested again on the open file (it may have
// been replaced since), and at most limit + 1 bytes are ever read, so a file
// that grows meanwhile is refused rather than read without bound.
// `read_file_text` demands valid UTF-8 ("read <path>: stream did not contain
// valid UTF-8") and returns the text unchanged.
//
// Writing: the data is decoded strictly first ("invalid base64: ...";
// nothing is written). The bytes go to a new temporary file beside the target
// (".<name>.<random>.halden-tmp"), which is flushed and renamed over the
// target, and the directory is flushed: a failed save never destroys or
// truncates the existing file, and a crash leaves the old contents or the new
// ones whole. A target that is a symbolic link has its final file replaced
// (the link stays), and a replaced file keeps its permission bits. No
// directory is created. Failures: "write <path>: <system text>".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/text_scan.h"
#include "base64.h"
#include "commands/commands.h"
#include "os_text.h"

namespace halden::app::commands::fs {

namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kTextLimit = 64ull << 20;
constexpr std::uint64_t kUploadLimit = 128ull << 20;

struct Limit {
  std::uint64_t bytes;
  std::string_view wording;
};
constexpr Limit kTextRead{kTextLimit, "64 MiB import limit"};
constexpr Limit kUploadRead{kUploadLimit, "128 MiB upload limit"};

std::string too_large(std::uint64_t size, const Limit& limit) {
  return text_concat("file is ", size >> 20, " MiB — larger than the ", limit.wording);
}

std::string read_error(const std::string& path, std::string_view text) {
  return text_concat("read ", path, ": ", text);
}

// The whole regular file at `path`, within `limit`.
CmdResult<std::string> read_limited(const std::string& path, const Limit& limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(text_concat("stat ", path, ": ", os_text(errno)));
  if (static_cast<std::uint64_t>(st.st_size) > limit.bytes) {
    return std::unexpected(too_large(static_cast<std::uint64_t>(st.st_size), limit));
  }
  // Non-blocking, so opening a pipe with no writer cannot hang.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) return std::unexpected(read_error(path, os_text(errno)));
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(read_error(path, os_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_error(path, "not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit.bytes) return std::unexpected(too_large(size, limit));

  // One spare byte tells the end of the file from a file that grew since.
  std::string out(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      if (filled > limit.bytes) break;  // limit + 1 bytes read: too large
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit.bytes + 1, std::max<std::uint64_t>(2 * filled, 4096))));
    }
    const ssize_t r = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, os_text(errno)));
    }
    if (r == 0) break;
    filled += static_cast<std::size_t>(r);
  }
  out.resize(filled);
  if (filled > limit.bytes) return std::unexpected(too_large(filled, limit));
  return out;
}

// The engine's I/O error text without its "io error: " head.
std::string io_text(const Error& e) {
  std::string text = e.to_string();
  constexpr std::string_view kPrefix = "io error: ";
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// The file a write to `path` replaces: the final target of a symbolic link
// (a dangling link's target is created), else the path itself.
stdfs::path write_target(const std::string& path) {
  stdfs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(target, ec))) return target;
    const stdfs::path next = stdfs::read_symlink(target, ec);
    if (ec) return target;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;  // a loop: the rename reports it
}

// A new, empty temporary file beside `target`.
Result<std::pair<halden::fs::File, stdfs::path>> create_temp_sibling(const stdfs::path& target) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int attempt = 0;; ++attempt) {
    std::uint8_t raw[6];
    crypto::random_bytes(raw, sizeof raw);
    std::string suffix;
    for (std::uint8_t b : raw) {
      suffix += kHex[b >> 4];
      suffix += kHex[b & 15];
    }
    stdfs::path temp = halden::fs::parent_dir(target) /
                       ("." + target.filename().string() + "." + suffix + ".halden-tmp");
    auto file = halden::fs::File::open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file) return std::pair{std::move(*file), std::move(temp)};
    if (file.error().os_error() != EEXIST || attempt >= 8) return std::unexpected(file.error());
  }
}

Status replace_file(const stdfs::path& target, ByteView bytes) {
  auto created = create_temp_sibling(target);
  if (!created) return std::unexpected(created.error());
  halden::fs::File& file = created->first;
  const stdfs::path& temp = created->second;
  Status written = [&]() -> Status {
    // A replaced file keeps its permission bits; a new one has the usual
    // 0666 less the umask from its creation.
    struct stat st{};
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(file.fd(), st.st_mode & 07777) != 0) {
      return std::unexpected(Error::IoFromErrno());
    }
    HALDEN_CHECK(file.write_all(bytes));
    HALDEN_CHECK(file.fsync());
    return file.close();
  }();
  if (written) written = halden::fs::rename(temp, target);
  if (!written) {
    (void)halden::fs::remove(temp);
    return written;
  }
  return halden::fs::sync_dir(halden::fs::parent_dir(target));
}

}  // namespace

CmdResult<std::string> read_file_text(std::string path) {
  auto bytes = read_limited(path, kTextRead);
  if (!bytes) return bytes;
  if (!text_scan::valid_utf8(*bytes)) {
    return std::unexpected(read_error(path, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

CmdResult<std::string> read_file_base64(std::string path) {
  auto bytes = read_limited(path, kUploadRead);
  if (!bytes) return bytes;
  return base64::encode(*bytes);
}

CmdResult<void> write_file_base64(std::string path, std::string base64_data) {
  auto bytes = base64::decode(base64_data);
  if (!bytes) return std::unexpected("invalid base64: " + bytes.error());
  if (auto s = replace_file(write_target(path), *bytes); !s) {
    return std::unexpected(text_concat("write ", path, ": ", io_text(s.error())));
  }
  return {};
}

}  // namespace halden::app::commands::fs
