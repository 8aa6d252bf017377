// The file commands on a temporary directory, through the command handler.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "app_test_support.h"
#include "support/fs_power_cut.h"
#include "test_support.h"

namespace halden::app {
namespace {

namespace stdfs = std::filesystem;
using test::outcome;

class FileCommands : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (dir_.path() / name).string(); }
  std::string call(std::string_view name, const std::string& args_json) {
    return outcome(state_, name, args_json);
  }
  std::string read_text(const std::string& p) { return call("read_file_text", path_arg(p)); }
  std::string read_b64(const std::string& p) { return call("read_file_base64", path_arg(p)); }
  std::string write_b64(const std::string& p, std::string_view data) {
    return call("write_file_base64", R"({"path": )" + quote(p) + R"(, "base64Data": )" + quote(data) + "}");
  }
  static std::string quote(std::string_view s) {
    std::string out;
    json::write_string(s, out);
    return out;
  }
  static std::string path_arg(const std::string& p) { return R"({"path": )" + quote(p) + "}"; }
  static void make_file(const std::string& p, std::uint64_t size) {
    std::ofstream(p).flush();
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
  }
  // The text result's length, without rendering it.
  std::size_t result_size(std::string_view name, const std::string& p) {
    auto r = test::run(state_, name, path_arg(p));
    if (!r || !*r || !(*r)->is_string()) return 0;
    return (*r)->as_string().size();
  }
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  halden::test::TempDir dir_;
  AppState state_;
};

TEST_F(FileCommands, ReadsTextAndBase64) {
  std::ofstream(path("t.csv"), std::ios::binary) << "\xEF\xBB\xBFid,name\r\n1,\xC3\xA9\n";
  EXPECT_EQ(read_text(path("t.csv")), "ok " + quote("\xEF\xBB\xBFid,name\r\n1,\xC3\xA9\n"));
  std::ofstream(path("bin"), std::ios::binary) << "hello\xFF";
  EXPECT_EQ(read_b64(path("bin")), R"(ok "aGVsbG//")");
  EXPECT_EQ(read_text(path("bin")), "error read " + path("bin") + ": stream did not contain valid UTF-8");
  std::ofstream(path("empty")).flush();
  EXPECT_EQ(read_text(path("empty")), R"(ok "")");
  EXPECT_EQ(read_b64(path("empty")), R"(ok "")");
}

TEST_F(FileCommands, SizeLimitsAreTestedBeforeReading) {
  make_file(path("text64"), 64ull << 20);
  make_file(path("text64+1"), (64ull << 20) + 1);
  make_file(path("big"), 200000000);
  make_file(path("up128+1"), (128ull << 20) + 1);
  // Sparse files of zeros: valid UTF-8, read whole at the limit itself (both
  // commands share the test of the size).
  EXPECT_EQ(result_size("read_file_text", path("text64")), 64u << 20);
  EXPECT_EQ(read_text(path("text64+1")), "error file is 64 MiB — larger than the 64 MiB import limit");
  EXPECT_EQ(read_text(path("big")), "error file is 190 MiB — larger than the 64 MiB import limit");
  EXPECT_EQ(read_b64(path("up128+1")), "error file is 128 MiB — larger than the 128 MiB upload limit");
}

TEST_F(FileCommands, RefusesWhatIsMissingOrNotARegularFile) {
  EXPECT_EQ(read_text(path("missing")),
            "error stat " + path("missing") + ": No such file or directory (os error 2)");
  EXPECT_EQ(read_b64(path("missing")),
            "error stat " + path("missing") + ": No such file or directory (os error 2)");
  // A directory passes the size test and is refused at the read.
  EXPECT_EQ(read_text(dir_.path().string()), "error read " + dir_.path().string() + ": not a regular file");
  // A pipe with no writer would block a plain read for ever; /dev/zero would never end.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_b64(path("fifo")), "error read " + path("fifo") + ": not a regular file");
  EXPECT_EQ(read_b64("/dev/zero"), "error read /dev/zero: not a regular file");
  // A symbolic link is followed.
  std::ofstream(path("target")) << "x";
  stdfs::create_symlink(path("target"), path("link"));
  EXPECT_EQ(read_text(path("link")), R"(ok "x")");
}

TEST_F(FileCommands, WritesDecodedDataThroughATemporaryFile) {
  EXPECT_EQ(write_b64(path("out.bin"), "aGVsbG8="), "ok null");
  EXPECT_EQ(contents(path("out.bin")), "hello");
  // Replacing keeps the file's permission bits.
  ASSERT_EQ(::chmod(path("out.bin").c_str(), 0640), 0);
  EXPECT_EQ(write_b64(path("out.bin"), ""), "ok null");
  EXPECT_EQ(contents(path("out.bin")), "");
  struct stat st{};
  ASSERT_EQ(::stat(path("out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Bad data writes nothing.
  EXPECT_EQ(write_b64(path("bad"), "aGVsbG8"), "error invalid base64: Invalid padding");
  EXPECT_FALSE(stdfs::exists(path("bad")));
  // No directory is created.
  EXPECT_EQ(write_b64(path("nodir/x"), "QQ=="),
            "error write " + path("nodir/x") + ": No such file or directory (os error 2)");
  // Through a symbolic link the link's target is replaced and the link stays.
  std::ofstream(path("real")) << "old";
  stdfs::create_symlink("real", path("alias"));
  EXPECT_EQ(write_b64(path("alias"), "bmV3"), "ok null");
  EXPECT_TRUE(stdfs::is_symlink(path("alias")));
  EXPECT_EQ(contents(path("real")), "new");
  // Only the written files remain: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "out.bin", "real"}));
}

// A save that fails at any step, the rename included, leaves the old file as
// it was; after a power cut the file holds the old or the new bytes, whole.
TEST_F(FileCommands, FailedSaveKeepsTheOldFile) {
  const std::string target = path("doc.txt");
  std::ofstream(target) << "old contents";
  fs::PowerCutFileSystem disk(7);
  std::uint64_t steps = 0;
  {
    fs::UseFileSystem use(disk);
    EXPECT_EQ(write_b64(target, "bmV3IGNvbnRlbnRz"), "ok null");  // "new contents"
    steps = disk.changes();
  }
  ASSERT_GE(steps, 4u);  // create, write, flush, rename (and the directory flush)
  for (std::uint64_t cut = 0; cut < steps; ++cut) {
    ASSERT_TRUE(disk.restart());
    std::ofstream(target, std::ios::trunc) << "old contents";
    fs::UseFileSystem use(disk);
    disk.cut_after(cut);
    const std::string o = write_b64(target, "bmV3IGNvbnRlbnRz");
    EXPECT_EQ(o, "error write " + target + ": Input/output error (os error 5)") << cut;
    // Up to the rename the old file is untouched; a failed flush of the
    // directory after it reports the failure over the complete new file.
    const std::string now = contents(target);
    EXPECT_TRUE(now == "old contents" || (cut + 1 == steps && now == "new contents")) << cut << ": " << now;
    ASSERT_TRUE(disk.restart());
    const std::string after = contents(target);
    EXPECT_TRUE(after == "old contents" || after == "new contents") << cut << ": " << after;
  }
}

}  // namespace
}  // namespace halden::app
