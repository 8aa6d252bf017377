#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace halden {
namespace {

using test::TempDir;

TEST(FsTest, DurableWriteReplacesTheWholeFile) {
  TempDir dir;
  const auto path = dir.path() / "state";
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("first version, longer")).has_value());
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("second")).has_value());
  EXPECT_EQ(test::read_text(path), "second");
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

TEST(FsTest, FailedDurableWriteLeavesTheTargetWhole) {
  TempDir dir;
  const auto path = dir.path() / "state";
  ASSERT_TRUE(fs::write_file_durable(path, as_bytes("kept")).has_value());
  // A file-size limit in a child cuts the rewrite off part-way.
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return "setrlimit failed";
    auto r = fs::write_file_durable(path, as_bytes("a much longer replacement text"));
    if (r.has_value()) return "write succeeded past the file-size limit";
    if (r.error().to_string() != "io error: File too large (os error 27)") {
      return "unexpected error: " + r.error().to_string();
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(test::read_text(path), "kept");
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

// A file given in pieces is their bytes in order; a fill that fails part-way
// fails the rewrite and leaves the target as it was.
TEST(FsTest, DurableWriteInPieces) {
  TempDir dir;
  const auto path = dir.path() / "state";
  const std::vector<std::string> pieces = {"one ", "", std::string(100'000, 'x'), " three"};
  ASSERT_TRUE(fs::write_file_durable(path, [&](const fs::PutBytes& put) -> Status {
                for (const std::string& p : pieces) {
                  if (auto st = put(as_bytes(p)); !st) return st;
                }
                return {};
              }).has_value());
  EXPECT_EQ(test::read_text(path), pieces[0] + pieces[2] + pieces[3]);

  const auto failed = fs::write_file_durable(path, [&](const fs::PutBytes& put) -> Status {
    if (auto st = put(as_bytes("partial")); !st) return st;
    return fail(Error::Io(ENOSPC));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error(), ENOSPC);
  EXPECT_EQ(test::read_text(path), pieces[0] + pieces[2] + pieces[3]);
  EXPECT_FALSE(std::filesystem::exists(fs::temp_sibling(path)));
}

TEST(FsTest, AWriteThatMakesNoProgressFailsInsteadOfSpinning) {
  TempDir dir;
  const auto path = dir.path() / "data";
  test::write_all(path, as_bytes("0123456789"));
  const std::string failure = test::failure_in_child([&]() -> std::string {
    ::alarm(60);  // a spinning write loop ends the child instead of hanging the test
    auto f = fs::File::open(path, O_RDWR);
    if (!f) return "open failed";
    if (!test::fail_syscalls_on({f->fd()}, {{__NR_pwrite64, 0}, {__NR_write, 0}})) {
      return "";  // no seccomp here: nothing to check
    }
    auto p = f->pwrite_all(as_bytes("x"), 3);
    if (p.has_value() || p.error().to_string() != "io error: Input/output error (os error 5)") {
      return "pwrite_all: " + (p ? std::string("succeeded") : p.error().to_string());
    }
    auto w = f->write_all(as_bytes("y"));
    if (w.has_value() || w.error().to_string() != "io error: Input/output error (os error 5)") {
      return "write_all: " + (w ? std::string("succeeded") : w.error().to_string());
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(test::read_text(path), "0123456789");
}

TEST(FsTest, ExactReadPastTheEndIsAnUnexpectedEnd) {
  TempDir dir;
  const auto path = dir.path() / "short";
  test::write_all(path, as_bytes("abc"));
  auto f = fs::File::open(path, O_RDONLY);
  ASSERT_TRUE(f.has_value());
  std::uint8_t buf[4];
  auto r = f->pread_exact(buf, 4, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().to_string(), "io error: failed to fill whole buffer");
  EXPECT_TRUE(f->pread_exact(buf, 3, 0).has_value());
}

}  // namespace
}  // namespace halden
