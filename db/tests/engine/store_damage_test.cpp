// A record store's file damaged from outside, in both record-store modes:
// every byte changed in turn, the length, state and id fields named, an older
// copy put back, and the advice of the refusal followed. Each open is either
// refused, naming the file and changing no file of the collection, or holds
// every document (in memory mode the very same documents); never fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collection/btree_collection_recovery.h"
#include "engine/engine.h"
#include "engine/engine_support.h"
#include "index/fts_log.h"
#include "storage/btree_storage.h"
#include "storage/storage.h"
#include "storage/store_account.h"
#include "test_support.h"

namespace halden {
namespace {

namespace stdfs = std::filesystem;

Json document(std::int64_t v, const std::string& name = "") {
  Json d(JsonObject{{"v", Json(v)}, {"u", Json("u" + std::to_string(v))}});
  if (!name.empty()) d.set("name", Json(name));
  return d;
}

const char* store_ext(bool disk_first) { return disk_first ? ".bdat" : ".btree"; }

// What an open of `dir` and a walk of "c" give: the documents as compact
// JSON ordered by id, or the error (the collection opens with the handle, or
// at its first use).
struct Opened {
  std::optional<std::vector<std::string>> docs;
  std::string error;
};

Opened open_and_walk(const stdfs::path& dir) {
  testing::internal::CaptureStderr();
  Opened out;
  {
    auto opened = Halden::open(dir);
    auto docs = opened ? (*opened)->find_with_options("c", Json::object(), FindOptions{})
                       : Result<std::vector<Json>>(fail(opened.error()));
    if (docs) {
      std::vector<std::string> texts;
      for (const Json& d : *docs) texts.push_back(json::write(d));
      std::sort(texts.begin(), texts.end());
      out.docs = std::move(texts);
    } else {
      out.error = docs.error().to_string();
    }
  }
  testing::internal::GetCapturedStderr();
  return out;
}

// The "v" of each document of "c" in `dir`, ascending.
std::vector<std::int64_t> values_in(const stdfs::path& dir) {
  auto db = test::open_db(dir);
  if (!db) return {};
  auto docs = db->find_with_options("c", Json::object(), FindOptions{});
  EXPECT_TRUE(docs.has_value()) << docs.error().to_string();
  std::vector<std::int64_t> vs;
  if (docs) {
    for (const Json& d : *docs) vs.push_back(*d.get("v")->as_i64());
  }
  std::sort(vs.begin(), vs.end());
  return vs;
}

void copy_dir(const stdfs::path& from, const stdfs::path& to) {
  stdfs::remove_all(to);
  stdfs::copy(from, to, stdfs::copy_options::recursive);
}

// The offsets of the records of a disk-first record file (sync marks and
// token records included), as its headers walk.
std::vector<std::uint64_t> record_offsets(const Bytes& file) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t pos = 0; file.size() - pos >= Storage::kRecordHeaderBytes;) {
    out.push_back(pos);
    pos += Storage::kRecordHeaderBytes + le::load<std::uint32_t>(file.data() + pos + 1);
  }
  return out;
}

// The offsets of the records of a memory-mode snapshot, as its headers walk.
std::vector<std::uint64_t> snapshot_offsets(const Bytes& file) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t pos = BTreeStorage::kSnapshotHeaderBytes;
       file.size() - pos >= BTreeStorage::kSnapshotRecordHeaderBytes;) {
    out.push_back(pos);
    pos += BTreeStorage::kSnapshotRecordHeaderBytes + le::load<std::uint32_t>(file.data() + pos + 8);
  }
  return out;
}

// Documents 1-5 inserted and closed cleanly, then 6-8 inserted by a process
// that is killed: nothing of them is closed or checkpointed, the log holds them.
void checkpoint_then_kill(const stdfs::path& dir) {
  {
    auto db = test::open_db(dir);
    ASSERT_TRUE(db);
    for (std::int64_t v = 1; v <= 5; ++v) ASSERT_TRUE(db->insert("c", document(v)));
  }
  const int code = test::exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 2;
    for (std::int64_t v = 6; v <= 8; ++v) {
      if (!(*db)->insert("c", document(v))) return 3;
    }
    ::_exit(0);
  });
  ASSERT_EQ(code, 0);
}

class StoreDamage : public ::testing::TestWithParam<bool> {
 protected:
  bool disk_first() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, StoreDamage, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "DiskFirst" : "Memory");
                         });

// One cleanly closed store file of 10 documents; each byte in turn XORed
// with 0x5a (disk-first: with the saved location map in place and removed),
// then the named fields. Every open is refused, naming the file and leaving
// every file of the collection as it was, or holds all 10 documents: in
// memory mode exactly the documents written; disk-first a payload byte that
// still decodes goes unnoticed (the record format carries no checksum), so
// only their number is held to.
TEST_P(StoreDamage, EveryChangedByteIsRefusedOrOpensWithEveryDocument) {
  test::TempDir tmp;
  const stdfs::path clean = tmp / "clean", work = tmp / "work";
  test::choose_mode(clean, disk_first(), {"c"});
  {
    auto db = test::open_db(clean);
    ASSERT_TRUE(db);
    for (std::int64_t v = 1; v <= 10; ++v) ASSERT_TRUE(db->insert("c", document(v)));
  }
  const Opened whole = open_and_walk(clean);
  ASSERT_TRUE(whole.docs);
  ASSERT_EQ(whole.docs->size(), 10u);
  const std::string store = std::string("c") + store_ext(disk_first());
  const Bytes bytes = test::read_all(clean / store);

  std::size_t refused = 0, opened = 0, tries = 0;
  // Opens `work` damaged by `damage`: refused as above, or whole.
  const auto check = [&](const std::string& what, const std::function<void(Bytes&)>& damage,
                         bool keep_map, bool must_refuse) {
    SCOPED_TRACE(what + (keep_map ? "" : ", location map removed"));
    copy_dir(clean, work);
    if (!keep_map) stdfs::remove(work / "c.bloc");
    Bytes changed = bytes;
    damage(changed);
    test::write_all(work / store, changed);
    const auto before = test::files_of(work);
    const Opened got = open_and_walk(work);
    ++tries;
    if (!got.docs) {
      ++refused;
      EXPECT_NE(got.error.find((work / store).string()), std::string::npos) << got.error;
      EXPECT_NE(got.error.find("but its account"), std::string::npos) << got.error;
      const auto after = test::files_of(work);
      std::string changed_files;
      for (const auto& [name, content] : after) {
        const auto it = before.find(name);
        if (it == before.end() || it->second != content) changed_files += " " + name;
      }
      for (const auto& [name, content] : before) {
        if (!after.contains(name)) changed_files += " " + name + " (removed)";
      }
      EXPECT_EQ(changed_files, "") << "the refused open changed files: " << got.error;
      return;
    }
    ++opened;
    EXPECT_FALSE(must_refuse) << "opened";
    ASSERT_EQ(got.docs->size(), 10u) << "opened with fewer documents";
    if (!disk_first()) {
      EXPECT_EQ(*got.docs, *whole.docs) << "opened with other documents";
    }
  };

  for (const bool keep_map : disk_first() ? std::vector{true, false} : std::vector{true}) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      check("byte " + std::to_string(i), [i](Bytes& b) { b[i] ^= 0x5a; }, keep_map, false);
    }
  }
  // The fields named: a record's length, its state or id, refused outright.
  if (disk_first()) {
    const std::vector<std::uint64_t> at = record_offsets(bytes);
    ASSERT_GE(at.size(), 4u);  // the first sync mark, then the documents
    check("length of the third record", [&](Bytes& b) { b[at[3] + 1] ^= 0x5a; }, false, true);
    check("first document marked deleted", [&](Bytes& b) { b[at[1]] = Storage::kStateDeleted; },
          false, true);
    check("first document marked deleted, map kept",
          [&](Bytes& b) { b[at[1]] = Storage::kStateDeleted; }, true, true);
  } else {
    const std::vector<std::uint64_t> at = snapshot_offsets(bytes);
    ASSERT_EQ(at.size(), 10u);
    check("length of the third record", [&](Bytes& b) { b[at[2] + 8] ^= 0x5a; }, true, true);
    check("id of the eighth record set to 3", [&](Bytes& b) { b[at[7]] = 3; }, true, true);
  }
  RecordProperty("refused", static_cast<int>(refused));
  RecordProperty("opened_whole", static_cast<int>(opened));
  std::printf("%zu changes: %zu refused, %zu open with every document\n", tries, refused, opened);
}

// An older copy of the store file put back. Memory mode: a snapshot of the
// same length ({v:1, "alice"}, before its removal and the insert of
// {v:2, "bobby"}). Disk-first: a longer record file (20 documents, before 18
// were removed, the file compacted and v:100 inserted). Both refused, every
// file as it was; the current file put back opens with what was written.
TEST_P(StoreDamage, AnOlderCopyPutBackIsRefused) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  const stdfs::path store = dir / (std::string("c") + store_ext(disk_first()));
  test::choose_mode(dir, disk_first(), {"c"});
  std::vector<std::int64_t> expected;
  Bytes older;
  if (disk_first()) {
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      for (std::int64_t v = 1; v <= 20; ++v) ASSERT_TRUE(db->insert("c", document(v)));
    }
    older = test::read_all(store);
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      for (std::int64_t v = 3; v <= 20; ++v) {
        ASSERT_EQ(*db->remove("c", Json(JsonObject{{"v", Json(v)}})), 1u);
      }
      ASSERT_TRUE(db->compact("c"));
      ASSERT_TRUE(db->insert("c", document(100)));
    }
    expected = {1, 2, 100};
    ASSERT_GT(older.size(), stdfs::file_size(store));
  } else {
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->insert("c", document(1, "alice")));
    }
    older = test::read_all(store);
    {
      auto db = test::open_db(dir);
      ASSERT_TRUE(db);
      ASSERT_EQ(*db->remove("c", Json(JsonObject{{"v", Json(1)}})), 1u);
      ASSERT_TRUE(db->insert("c", document(2, "bobby")));
    }
    expected = {2};
    ASSERT_EQ(older.size(), stdfs::file_size(store));
  }
  const Bytes current = test::read_all(store);
  ASSERT_NE(older, current);
  test::write_all(store, older);
  const auto before = test::files_of(dir);
  const Opened got = open_and_walk(dir);
  ASSERT_FALSE(got.docs) << "the older copy opened with " << got.docs->size() << " documents";
  EXPECT_NE(got.error.find(store.string() + " "), std::string::npos) << got.error;
  EXPECT_NE(got.error.find("but its account"), std::string::npos) << got.error;
  EXPECT_TRUE(test::files_of(dir) == before) << "the refused open changed the collection's files";
  std::printf("refused: %s\n", got.error.c_str());
  test::write_all(store, current);
  EXPECT_EQ(values_in(dir), expected);
}

// Documents 1-5 checkpointed; 6-8 inserted and the process killed (the log
// holds them); the store file cut inside the last record of the checkpoint,
// taking every byte behind it (the sync marks of the last flush with them). The
// open is refused, every file as it was. Following its advice (the account
// moved away) keeps what the log holds and, in memory mode, every record the
// file still holds whole. Disk-first the records before the cut lie behind
// the last sync mark left, which the open cuts as unflushed: the refusal
// names exactly those documents beforehand.
TEST_P(StoreDamage, FollowingTheAdviceKeepsTheLogAndTheRefusalNamesWhatItCosts) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  const stdfs::path store = dir / (std::string("c") + store_ext(disk_first()));
  test::choose_mode(dir, disk_first(), {"c"});
  ASSERT_NO_FATAL_FAILURE(checkpoint_then_kill(dir));
  // The last record of the checkpoint: disk-first that of document 5,
  // before the marks of the last flush; in a snapshot (in no particular
  // order) whichever comes last.
  const Bytes bytes = test::read_all(store);
  std::uint64_t last = 0;
  std::int64_t torn = 5;
  if (disk_first()) {
    const std::vector<std::uint64_t> at = record_offsets(bytes);
    ASSERT_GE(at.size(), 6u);
    last = at[5];  // the first sync mark, then documents 1-5
  } else {
    const std::vector<std::uint64_t> at = snapshot_offsets(bytes);
    ASSERT_EQ(at.size(), 5u);
    last = at.back();
    torn = static_cast<std::int64_t>(le::load<std::uint64_t>(bytes.data() + last));
  }
  const std::uint64_t cut = last + 10;
  stdfs::resize_file(store, cut);
  const auto before = test::files_of(dir);
  const std::string error = test::open_error(dir);
  ASSERT_NE(error, "");
  EXPECT_NE(error.find(store.string() + " is cut to " + std::to_string(cut) + " bytes"),
            std::string::npos)
      << error;
  EXPECT_TRUE(test::files_of(dir) == before) << "the refused open changed the collection's files";
  std::printf("refused: %s\n", error.c_str());
  stdfs::rename(dir / "c.acct", tmp / "c.acct");
  const std::vector<std::int64_t> kept = values_in(dir);
  if (disk_first()) {
    EXPECT_NE(error.find("that open cuts the records of documents 1, 2, 3, 4, which lie whole"),
              std::string::npos)
        << error;
    EXPECT_EQ(kept, (std::vector<std::int64_t>{6, 7, 8}));
  } else {
    EXPECT_EQ(error.find("that open cuts"), std::string::npos) << error;
    std::vector<std::int64_t> whole = {1, 2, 3, 4, 5, 6, 7, 8};
    std::erase(whole, torn);  // its record was cut
    EXPECT_EQ(kept, whole);
  }
}

// Collection "c" with indexes of every kind and 20 documents, and two
// objects in bucket "s" that the full-text index holds, closed cleanly;
// then, when killed, 5 more documents inserted and an object deleted by a
// process that is killed (the log holds the documents and the collection
// opens with the handle, else at its first use; the full-text index's log
// holds the removal). Each side file of the collection removed in turn, and the store
// file cut to half: the open is refused by the store's account, and no file
// of the directory is changed, added or removed (the full-text index is not
// written whole over its log). The same for what else an open finds to mend
// or to remove: a damaged log or sealed segment, a snapshot's temporary file
// (beside a changed byte), and index definitions that cannot be read (which
// refuse the open themselves); and for a segment mark above every segment
// present, which an open neither mends nor removes: with the collection's
// files put back, the open goes on and keeps it. A lock file that
// cannot be opened (a folder in its place) refuses the open before the
// replay (killed: before a disk-first tail is set aside), alone or beside a
// damaged sealed segment; an unreadable links table refuses the handle's
// open; neither creates the commit log, the object store's or the full-text
// index's folder when they are missing. Killed (the handle's open is
// refused), what the open mends once it goes on stays as it was: an
// interrupted drop of another collection (its log holding bytes), an
// orphaned object file and a temporary file in a bucket, a corrupt
// full-text index file; the same directory, the collection's files put back,
// opens and mends each. Killed with archiving on (small log segments, 60
// documents more in "c" and in "x", sealed segments not archived yet): an
// interrupted drop of "x" beside the lock file of "c" a folder, refused with
// no segment archived (only the sequence file "_gsn" may change); put back,
// the open finishes the drop and the close archives the segments of "c" and
// none of "x". A sequence file cut short or missing beside those sealed
// segments refuses the open before the collections, every file as it was
// (a folder in the place of its temporary file untouched); a sealed segment
// of "c" that is a folder refuses it, naming the segment.
TEST_P(StoreDamage, ARefusedOpenChangesNoFile) {
  enum class Setup { Closed, Killed, KilledArchiving };
  test::TempDir tmp;
  const std::string store = std::string("c") + store_ext(disk_first());
  const auto cut_to_half = [&](const stdfs::path& d) {
    stdfs::resize_file(d / store, stdfs::file_size(d / store) / 2);
  };
  const std::string cut = " is cut to ", account = "but its account";
  for (const Setup setup : {Setup::Closed, Setup::Killed, Setup::KilledArchiving}) {
    const bool killed = setup != Setup::Closed, archiving = setup == Setup::KilledArchiving;
    const stdfs::path clean = tmp / (killed ? (archiving ? "archiving" : "killed") : "closed"),
                      work = tmp / "work";
    test::choose_mode(clean, disk_first(), {"c"});
    if (archiving) test::choose_mode(clean, disk_first(), {"x"});
    {
      auto db = test::open_db(clean);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->create_index("c", "v"));
      ASSERT_TRUE(db->create_unique_index("c", "u"));
      ASSERT_TRUE(db->create_composite_index("c", {"v", "u"}));
      for (std::int64_t v = 1; v <= 20; ++v) ASSERT_TRUE(db->insert("c", document(v)));
      ASSERT_TRUE(db->create_bucket("s"));
      for (const char* key : {"k1", "k2"}) {
        ASSERT_TRUE(
            db->put_object("s", key, as_bytes(std::string_view("some words")), "text/plain", {}));
      }
    }
    std::optional<test::ScopedEnv> pitr, segments;
    if (archiving) {
      pitr.emplace("HALDEN_PITR", "1");
      segments.emplace("HALDEN_WAL_SEGMENT_BYTES", "2048");
    }
    const std::int64_t last = archiving ? 80 : killed ? 25 : 20;
    if (killed) {
      const int code = test::exit_code_in_child([&] {
        // Every change of the full-text index reaches its log at once.
        ::setenv("HALDEN_FTS_FLUSH_INTERVAL_MS", "0", 1);
        auto db = Halden::open(clean);
        if (!db) return 2;
        for (std::int64_t v = 21; v <= last; ++v) {
          if (!(*db)->insert("c", document(v))) return 3;
          if (archiving && !(*db)->insert("x", document(v))) return 4;
        }
        if (!(*db)->delete_object("s", "k1")) return 5;
        // The data file of k1 is gone before the kill, so that no open
        // below has a removal left to finish.
        HaldenTestAccess::wait_blob_removals(**db);
        HaldenTestAccess::fts_runtime(**db).wait_finished(1);
        ::_exit(0);
      });
      ASSERT_EQ(code, 0);
      ASSERT_GT(stdfs::file_size(clean / "_fts" / "index.log"), fts_log::kHeaderBytes);
      if (archiving) {
        for (const char* segment : {"c.wal.0", "x.wal.0"}) {
          ASSERT_TRUE(stdfs::exists(clean / segment)) << segment;
        }
        ASSERT_FALSE(stdfs::exists(clean / "_archive"));
      }
    }
    struct Case {
      std::string what;
      std::function<void(const stdfs::path&)> change;
      std::string says;  // in the refusal
      // The open of the directory with the collection's files put back
      // mends it (none: nothing to check): checked with the handle open,
      // and after its close.
      std::function<void(Halden&, const stdfs::path&)> mended = nullptr;
      std::function<void(const stdfs::path&)> closed = nullptr;
      bool writes_gsn = false;  // refused after the sequence file was written
    };
    std::vector<Case> cases;
    if (!archiving) {
      // Each side file but the account, which alone tells that the store
      // file lost documents.
      for (const auto& [name, bytes] : test::files_of(clean)) {
        if (name == store || name == "c.acct") continue;
        cases.push_back({name + " removed",
                         [&, name](const stdfs::path& d) {
                           stdfs::remove(d / name);
                           cut_to_half(d);
                         },
                         cut});
      }
      ASSERT_GE(cases.size(), disk_first() ? 10u : 7u);  // .bopts, .wal, .idx, .idx.copy, ...
      cases.push_back({"the log's header damaged",
                       [&](const stdfs::path& d) {
                         test::overwrite_at(d / "c.wal", 0, as_bytes(std::string_view("garbage!")));
                         cut_to_half(d);
                       },
                       cut});
    }
    const auto damage_a_sealed_segment = [](const stdfs::path& d) {
      test::write_all(d / "c.wal.0", as_bytes(std::string_view("garbage!")));
    };
    if (!archiving) {
      cases.push_back({"a damaged sealed segment",
                       [&](const stdfs::path& d) {
                         damage_a_sealed_segment(d);
                         cut_to_half(d);
                       },
                       cut});
      cases.push_back({"a segment mark above every segment present",
                       [&](const stdfs::path& d) {
                         ASSERT_TRUE(collection_recovery::write_segment_mark(d / "c.segmark", 3));
                         cut_to_half(d);
                       },
                       cut,
                       [](Halden&, const stdfs::path& d) {
                         const auto mark = collection_recovery::read_segment_mark(d / "c.segmark");
                         ASSERT_TRUE(mark);
                         EXPECT_EQ(*mark, std::optional<std::uint64_t>(3));
                       }});
    }
    if (!disk_first() && !archiving) {
      cases.push_back({"a snapshot's temporary file left, a byte of the snapshot changed",
                       [&](const stdfs::path& d) {
                         Bytes b = test::read_all(d / store);
                         test::write_all(d / (store + ".tmp"), b);
                         b[b.size() / 2] ^= 0x5a;
                         test::write_all(d / store, b);
                       },
                       account});
    }
    // The handle's own files, missing: a refused open does not create them.
    const auto without_handle_files = [](const stdfs::path& d) {
      for (const char* name : {"_tx_commit_log", "_blobs", "_fts"}) stdfs::remove_all(d / name);
    };
    const auto lock_file_a_folder = [&](const stdfs::path& d) {
      stdfs::remove(d / "c.worm");
      stdfs::create_directory(d / "c.worm");
      // Killed, the collection opens with the handle.
      if (killed && !archiving) without_handle_files(d);
    };
    const std::string lock_file = "write-once lock file " + (work / "c.worm").string() +
                                  ": Is a directory (os error 21)";
    if (!archiving) {
      cases.push_back({"the lock file a folder", lock_file_a_folder, lock_file});
      cases.push_back({"the lock file a folder, a damaged sealed segment",
                       [&](const stdfs::path& d) {
                         damage_a_sealed_segment(d);
                         lock_file_a_folder(d);
                       },
                       lock_file});
      cases.push_back({"the links table unreadable",
                       [&](const stdfs::path& d) {
                         test::write_all(d / "_links.json",
                                         as_bytes(std::string_view("{not json")));
                         without_handle_files(d);
                       },
                       "parse " + (work / "_links.json").string()});
      cases.push_back({"neither index definition file readable",
                       [&](const stdfs::path& d) {
                         test::write_all(d / "c.idx", as_bytes(std::string_view("{not json")));
                         test::write_all(d / "c.idx.copy", as_bytes(std::string_view("{not json")));
                       },
                       "the index definitions cannot be read"});
    }
    // Left for an open that goes on to mend: refused, the handle's open
    // leaves them (closed, the handle opens and "c" is refused at its use).
    const auto mend_case = [&](std::string what, std::function<void(const stdfs::path&)> mend,
                               std::function<void(Halden&, const stdfs::path&)> mended) {
      if (!killed || archiving) return;
      cases.push_back({std::move(what),
                       [&, mend](const stdfs::path& d) {
                         mend(d);
                         cut_to_half(d);
                       },
                       cut, std::move(mended)});
    };
    mend_case(
        "an interrupted drop of another collection",
        [](const stdfs::path& d) {
          test::write_all(d / "d.drop", Bytes{});
          test::write_all(d / "d.bopts", as_bytes(std::string_view("{}")));
          test::write_all(d / "d.wal", as_bytes(std::string_view("not a log, 24 bytes long")));
        },
        [](Halden& db, const stdfs::path& d) {
          for (const char* name : {"d.drop", "d.bopts", "d.wal"}) {
            EXPECT_FALSE(stdfs::exists(d / name)) << name;
          }
          const auto names = db.list_collections();
          EXPECT_EQ(std::count(names.begin(), names.end(), "d"), 0);
        });
    mend_case(
        "an orphaned object file and a temporary file in a bucket",
        [](const stdfs::path& d) {
          stdfs::create_directories(d / "_blobs" / "b");
          test::write_all(d / "_blobs" / "b" / "7.data", as_bytes(std::string_view("orphan")));
          test::write_all(d / "_blobs" / "b" / "8.meta.tmp", as_bytes(std::string_view("{")));
        },
        [](Halden& db, const stdfs::path& d) {
          EXPECT_FALSE(stdfs::exists(d / "_blobs" / "b" / "7.data"));
          EXPECT_FALSE(stdfs::exists(d / "_blobs" / "b" / "8.meta.tmp"));
          EXPECT_TRUE(stdfs::exists(d / "_blobs" / "b" / "settled"));
          EXPECT_EQ(db.list_buckets(), (std::vector<std::string>{"b", "s"}));
        });
    mend_case(
        "a corrupt full-text index file",
        [](const stdfs::path& d) {
          stdfs::create_directories(d / "_fts");
          test::write_all(d / "_fts" / "index.json", as_bytes(std::string_view("{not json")));
        },
        [](Halden& db, const stdfs::path& d) {
          EXPECT_EQ(test::read_text(d / "_fts" / "index.json.corrupt"), "{not json");
          EXPECT_FALSE(stdfs::exists(d / "_fts" / "index.json"));
          // Every stored object is indexed again: a search finds it once
          // the workers have taken it.
          HaldenTestAccess::fts_runtime(db).wait_finished(1);
          const std::vector<Json> hits = db.search("words", std::nullopt, 10);
          ASSERT_EQ(hits.size(), 1u);
          EXPECT_EQ(hits[0].get("key")->as_string(), "k2");
        });
    if (archiving) {
      // The archived segments' original names.
      const auto archived = [](const stdfs::path& d) {
        std::set<std::string> out;
        for (const auto& e : stdfs::directory_iterator(d / "_archive" / "segments")) {
          const std::string name = e.path().filename().string();
          out.insert(name.substr(0, name.find(".wal.") + 4));
        }
        return out;
      };
      cases.push_back({"an interrupted drop of x, the lock file of c a folder",
                       [&](const stdfs::path& d) {
                         test::write_all(d / "x.drop", Bytes{});
                         stdfs::remove(d / "c.worm");
                         stdfs::create_directory(d / "c.worm");
                       },
                       lock_file,
                       [](Halden& db, const stdfs::path& d) {
                         for (const auto& e : stdfs::directory_iterator(d)) {
                           EXPECT_FALSE(e.path().filename().string().starts_with("x.")) << e.path();
                         }
                         const auto names = db.list_collections();
                         EXPECT_EQ(std::count(names.begin(), names.end(), "x"), 0);
                       },
                       [&](const stdfs::path& d) {
                         EXPECT_EQ(archived(d), std::set<std::string>{"c.wal"});
                         const std::string manifest =
                             test::read_text(d / "_archive" / "manifest.json");
                         EXPECT_EQ(manifest.find("\"x.wal"), std::string::npos) << manifest;
                       },
                       true});
      cases.push_back({"the sequence file cut short",
                       [](const stdfs::path& d) { stdfs::resize_file(d / "_gsn", 3); },
                       (work / "_gsn").string() + " is truncated (3 bytes)"});
      cases.push_back({"the sequence file missing, a folder in its temporary file's place",
                       [](const stdfs::path& d) {
                         stdfs::remove(d / "_gsn");
                         stdfs::create_directories(d / "_gsn.tmp" / "x");
                       },
                       (work / "_gsn").string() + " is missing while the sealed log segment "});
      cases.push_back({"a sealed segment of c a folder",
                       [](const stdfs::path& d) {
                         stdfs::remove(d / "c.wal.1");
                         stdfs::create_directory(d / "c.wal.1");
                       },
                       "cannot read the sealed log segment " + (work / "c.wal.1").string() +
                           ": Is a directory (os error 21)",
                       nullptr, nullptr, true});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(archiving ? "killed with archiving, "
                               : killed  ? "killed, "
                                         : "closed, ") +
                   c.what);
      copy_dir(clean, work);
      c.change(work);
      auto before = test::tree_of(work);
      testing::internal::CaptureStderr();
      // The handle that opens is still open when the files are compared: its
      // close writes what any close writes (the commit log emptied).
      auto opened = Halden::open(work);
      Result<std::vector<Json>> docs =
          opened ? (*opened)->find_with_options("c", Json::object(), FindOptions{})
                 : Result<std::vector<Json>>(fail(opened.error()));
      testing::internal::GetCapturedStderr();
      ASSERT_FALSE(docs) << "opened with " << docs->size() << " documents";
      EXPECT_NE(docs.error().to_string().find(c.says), std::string::npos)
          << docs.error().to_string();
      auto after = test::tree_of(work);
      if (c.writes_gsn) {
        before.erase("_gsn");
        after.erase("_gsn");
      }
      EXPECT_EQ(test::changes(before, after), "") << docs.error().to_string();
      if (!c.mended) continue;
      if (opened) opened->reset();  // closed: the directory opens again below
      // The collection's files put back as they were (one the change added
      // left in place).
      for (const auto& [name, bytes] : test::files_of(clean)) {
        stdfs::remove_all(work / name);
        test::write_all(work / name, bytes);
      }
      {
        testing::internal::CaptureStderr();
        auto mending = Halden::open(work);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(mending) << mending.error().to_string();
        auto all = (*mending)->find_with_options("c", Json::object(), FindOptions{});
        ASSERT_TRUE(all) << all.error().to_string();
        EXPECT_EQ(all->size(), static_cast<std::size_t>(last));
        c.mended(**mending, work);
      }
      if (c.closed) c.closed(work);
    }
  }
}

// Disk-first, a killed process leaves records behind the last sync mark
// (a tail the open would cut, the log replaying them); a vouched record
// before it is then made unreadable. The open is refused before it cuts the
// tail: every file as it was, nothing kept aside. The record restored, the
// open cuts the tail and holds every document.
TEST(StoreDamageDiskFirst, AnUnreadableRecordIsRefusedBeforeATornTailIsCut) {
  test::TempDir tmp;
  const stdfs::path dir = tmp / "db";
  const stdfs::path store = dir / "c.bdat";
  test::choose_mode(dir, true, {"c"});
  ASSERT_NO_FATAL_FAILURE(checkpoint_then_kill(dir));
  // The tail: the last document record is torn, as a power cut leaves it.
  const Bytes killed = test::read_all(store);
  const std::vector<std::uint64_t> at = record_offsets(killed);
  ASSERT_GE(at.size(), 4u);
  stdfs::resize_file(store, killed.size() - 3);
  const Bytes tail = test::read_all(store);
  Bytes damaged = tail;
  const std::uint32_t n = le::load<std::uint32_t>(damaged.data() + at[2] + 1);
  std::fill_n(damaged.begin() + static_cast<long>(at[2] + Storage::kRecordHeaderBytes), n, 0xFF);
  test::write_all(store, damaged);
  const auto before = test::files_of(dir);
  const std::string error = test::open_error(dir);
  EXPECT_NE(error.find(store.string() + " holds a live record at byte " + std::to_string(at[2]) +
                       " that does not read as a document with an id, but its account"),
            std::string::npos)
      << error;
  EXPECT_TRUE(test::files_of(dir) == before) << "the refused open changed the collection's files";
  test::write_all(store, tail);
  EXPECT_EQ(values_in(dir), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

}  // namespace
}  // namespace halden
