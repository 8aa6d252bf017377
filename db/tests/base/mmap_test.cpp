#include "base/mmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

class MemoryMapTest : public testing::Test {
 protected:
  void write(const stdfs::path& p, std::string_view text) {
    ASSERT_TRUE(fs::write_file_durable(p, as_bytes(text)).has_value());
  }
  // The whole file at `p`, which must exist.
  static std::shared_ptr<const MemoryMap> map_whole(const stdfs::path& p) {
    auto mapped = MemoryMap::map_existing(p, "cannot map");
    EXPECT_TRUE(mapped && *mapped) << p;
    return mapped && *mapped ? **mapped : nullptr;
  }
  test::TempDir tmp_;
  const stdfs::path dir_ = tmp_.path();
};

TEST_F(MemoryMapTest, MapsAWholeFileOrAPrefix) {
  const stdfs::path p = dir_ / "a";
  write(p, "hello mapped world");
  auto whole = map_whole(p);
  ASSERT_TRUE(whole);
  EXPECT_EQ(as_chars(whole->bytes()), "hello mapped world");

  auto f = fs::File::open(p, O_RDONLY);
  auto prefix = MemoryMap::map(f->fd(), 5);
  ASSERT_TRUE(prefix.has_value());
  ASSERT_TRUE(f->close().has_value());  // the mapping outlives the descriptor
  EXPECT_EQ(as_chars((*prefix)->bytes()), "hello");
  EXPECT_TRUE((*prefix)->covers(0, 5));
  EXPECT_TRUE((*prefix)->covers(5, 0));
  EXPECT_FALSE((*prefix)->covers(4, 2));
  EXPECT_FALSE((*prefix)->covers(6, 0));
  EXPECT_FALSE((*prefix)->covers(1, UINT64_MAX));
}

TEST_F(MemoryMapTest, EmptyFilesGiveEmptyMaps) {
  const stdfs::path p = dir_ / "empty";
  write(p, "");
  auto m = map_whole(p);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_TRUE(m->bytes().empty());
  EXPECT_TRUE(m->covers(0, 0));
}

TEST_F(MemoryMapTest, RefusesToMapPastTheEndOfTheFile) {
  const stdfs::path p = dir_ / "short";
  write(p, "abc");
  auto f = fs::File::open(p, O_RDONLY);
  auto m = MemoryMap::map(f->fd(), 4);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().io_kind(), IoKind::InvalidData);
  EXPECT_EQ(m.error().text(), "cannot map 4 bytes of a file of 3 bytes");

  auto missing = MemoryMap::map_existing(dir_ / "missing", "cannot map");
  ASSERT_TRUE(missing.has_value()) << missing.error().to_string();
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MemoryMapTest, PopulateTakesAnyRangeAndCutsItToTheMap) {
  // A map of a prefix of a longer file, populated over ranges inside it,
  // across its end, past its end and of no length: the bytes read are the
  // file's, and nothing past the map is touched.
  const stdfs::path p = dir_ / "pages";
  std::string text(3 * 4096 + 10, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  write(p, text);
  auto f = fs::File::open(p, O_RDONLY);
  const std::uint64_t len = 2 * 4096 + 5;
  auto m = MemoryMap::map(f->fd(), len);
  ASSERT_TRUE(m.has_value());
  const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
      {0, UINT64_MAX}, {len - 1, 10}, {len, 1}, {4097, 0}, {UINT64_MAX, 1}, {100, 4000}};
  for (const auto& [offset, n] : ranges) (*m)->populate(offset, n);
  EXPECT_EQ(as_chars((*m)->bytes()), std::string_view(text).substr(0, len));

  write(dir_ / "empty", "");
  auto empty = map_whole(dir_ / "empty");
  ASSERT_TRUE(empty);
  empty->populate(0, 1);
  EXPECT_TRUE(empty->bytes().empty());
}

TEST_F(MemoryMapTest, AHeldMapSurvivesRenameAndRemoval) {
  const stdfs::path p = dir_ / "data";
  write(p, "old contents");
  auto held = map_whole(p);
  ASSERT_TRUE(held);
  write(dir_ / "data.new", "new");
  stdfs::rename(dir_ / "data.new", p);
  EXPECT_EQ(as_chars(held->bytes()), "old contents");
  stdfs::remove(p);
  EXPECT_EQ(as_chars(held->bytes()), "old contents");
}

// A map of a file by its name goes through the file layer's door: a link
// to a regular file maps that file, a missing name is nothing, and a name
// that holds no regular file is refused, named, without waiting on it.
TEST_F(MemoryMapTest, AFileIsMappedThroughTheDoor) {
  write(dir_ / "real", "mapped");
  stdfs::create_symlink(dir_ / "real", dir_ / "link");
  auto linked = MemoryMap::map_existing(dir_ / "link", "cannot read the index");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(as_chars((**linked)->bytes()), "mapped");
  auto missing = MemoryMap::map_existing(dir_ / "missing", "cannot read the index");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  auto pipe = MemoryMap::map_existing(dir_ / "pipe", "cannot read the index");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().to_string(), "io error: cannot read the index " +
                                          (dir_ / "pipe").string() +
                                          ": a named pipe, not a regular file");
}

}  // namespace
}  // namespace halden
