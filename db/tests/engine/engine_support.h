// Helpers shared by the database handle's tests.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/archive.h"
#include "engine/engine_internal.h"
#include "index/paged_field_index.h"
#include "test_support.h"

namespace halden {

// Reaches into a handle for what tests must arrange or observe directly.
struct HaldenTestAccess {
  // The full-text workers' bookkeeping (tests wait on its finished count).
  static FtsRuntime& fts_runtime(Halden& db) { return *db.fts_runtime_; }
  // The commit log's committed set as the open read it.
  static const tx_log::IdSet& committed_at_open(const Halden& db) { return db.committed_; }
  // Blocks until every commit ticket handed out before the call has settled.
  static void wait_marks_settled(Halden& db) { db.wait_marks_settled(); }
  static TxCommitLog& commit_log(Halden& db) { return *db.tx_log_; }
  // The commit lock (tests hold it shared to stand for an update in flight).
  static WriterPreferringSharedMutex& commit_lock(Halden& db) { return db.commit_mu_; }
  // Waits until the blob store's background removals handed over so far are
  // done (a killed process otherwise leaves them to the next open).
  static void wait_blob_removals(Halden& db) { db.blobs_->wait_for_removals(); }
  // Stops the full-text workers, as a dropped handle does.
  static void stop_fts_workers(Halden& db) { (void)db.fts_dispatcher_->shutdown(); }
  static Status await_commit_mark(Halden& db, reply::Receiver<Status>& mark) {
    return db.await_commit_mark(mark);
  }
  // The registered collection (nullptr when it is not registered).
  static std::shared_ptr<BTreeCollection> collection(Halden& db, const std::string& name) {
    return db.registered(name);
  }
  // Transactions: what no operation of the handle adds yet.
  static void add_write(Halden& db, std::uint64_t tx_id, transaction::WriteOp op) {
    std::visit([&](auto& o) { add_collection(db, tx_id, o.collection); }, op);
    with_transaction(db, tx_id, [&](Transaction& tx) { tx.writes.push_back(std::move(op)); });
  }
  static void add_read(Halden& db, std::uint64_t tx_id, ReadRecord read) {
    add_collection(db, tx_id, read.collection);
    with_transaction(db, tx_id, [&](Transaction& tx) { tx.reads.push_back(std::move(read)); });
  }
  // The mutex under which the handle opens the collection `name`.
  static std::shared_ptr<std::mutex> open_lock(Halden& db, const std::string& name) {
    return db.open_lock_for(name);
  }
  static void set_commit_hook(Halden& db, std::function<void(CommitStep, std::uint64_t)> hook) {
    db.commit_hook_for_tests_ = std::move(hook);
  }
  static std::uint64_t marks_submitted(const Halden& db) {
    return db.marks_submitted_.load(std::memory_order_acquire);
  }
  // Commits acknowledged without a commit-log mark (one collection's batch).
  static std::uint64_t commits_alone(const Halden& db) {
    return db.commits_alone_.load(std::memory_order_relaxed);
  }

 private:
  static void add_collection(Halden& db, std::uint64_t tx_id, const std::string& name) {
    with_transaction(db, tx_id, [&](Transaction& tx) { tx.collections.insert(name); });
  }
  static void with_transaction(Halden& db, std::uint64_t tx_id,
                               const std::function<void(Transaction&)>& change) {
    std::shared_lock lock(db.tx_mu_);
    const auto it = db.tx_table_.find(tx_id);
    if (it == db.tx_table_.end()) return;
    std::lock_guard slot_lock(it->second->mu);
    change(it->second->tx);
  }
};

namespace test {

// Makes this process subject to file permissions even as root: the
// capabilities that override them leave its effective set. False when they
// cannot be dropped. Irreversible: call it in a child process.
inline bool obey_file_permissions() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    caps[cap / 32].effective &= ~(1u << (cap % 32));
  }
  return ::syscall(SYS_capset, &header, caps) == 0;
}

// Opens a handle; a failure fails the test and gives nullptr.
inline std::shared_ptr<Halden> open_db(const std::filesystem::path& dir) {
  auto r = Halden::open(dir);
  EXPECT_TRUE(r.has_value()) << dir << ": " << (r ? "" : r.error().to_string());
  return r ? *r : nullptr;
}

// Sets "v" to `v` in each document of `collection` whose "k" is 1 to `n`,
// one update a document; false unless every update changed one document.
inline bool set_v_for_each_k(Halden& db, std::string_view collection, std::int64_t n,
                             std::int64_t v) {
  const Json update(JsonObject{{"$set", Json(JsonObject{{"v", Json(v)}})}});
  for (std::int64_t k = 1; k <= n; ++k) {
    auto changed = db.update(collection, Json(JsonObject{{"k", Json(k)}}), update);
    if (!changed || *changed != 1) return false;
  }
  return true;
}

// The display text of an open's error ("" when the open succeeded).
inline std::string open_error(const std::filesystem::path& dir) {
  auto r = Halden::open(dir);
  return r ? "" : r.error().to_string();
}

// Writes "<name>.bopts" in `dir` (made when missing) choosing the
// record-store mode of each named collection.
inline void choose_mode(const std::filesystem::path& dir, bool disk_first,
                        std::initializer_list<const char*> names) {
  std::filesystem::create_directories(dir);
  StorageOptions options;
  options.disk_first = disk_first;
  for (const char* name : names) {
    std::ofstream(dir / (std::string(name) + ".bopts")) << options.to_json();
  }
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names and bytes of the files of collection "c" in `dir`.
inline std::map<std::string, Bytes> files_of(const std::filesystem::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("c.")) out[name] = read_all(e.path());
  }
  return out;
}

// The entries, in ascending order, of an index on `field` built fresh over
// `walked`: what a field index of those documents must hold.
inline std::vector<std::pair<IndexValue, std::vector<std::uint64_t>>> fresh_field_entries(
    const std::string& field, const std::vector<Json>& walked) {
  PagedFieldIndex fresh = PagedFieldIndex::new_memory(field, false);
  for (const Json& d : walked) fresh.insert_value(*d.get("_id")->as_u64(), d);
  std::vector<std::pair<IndexValue, std::vector<std::uint64_t>>> want;
  fresh.for_each_entry_asc([&](const IndexValue& v, const DocIdSet& ids) {
    want.emplace_back(v, std::vector<std::uint64_t>());
    ids.for_each([&](std::uint64_t id) {
      want.back().second.push_back(id);
      return true;
    });
    return true;
  });
  return want;
}

// Two sessions in `dir` over "c", "t" and "u" in the chosen mode: the first
// makes an index on c.k, inserts k = 1..`documents` at v = 1, commits a
// transaction inserting {k: 1, v: 1} into "t" and "u", and closes; the
// second sets v = 2 in every document of "c" and commits a second such
// transaction (k = v = 2), all acknowledged, and is killed.
inline void index_insert_update_and_kill(const std::filesystem::path& dir, bool disk_first,
                                         std::int64_t documents) {
  choose_mode(dir, disk_first, {"c", "t", "u"});
  const auto keyed = [](std::int64_t k, std::int64_t v) {
    return Json(JsonObject{{"k", Json(k)}, {"v", Json(v)}});
  };
  const auto transaction = [&](Halden& db, std::int64_t n) -> bool {
    const std::uint64_t tx = db.begin_transaction();
    return db.tx_insert(tx, "t", keyed(n, n)) && db.tx_insert(tx, "u", keyed(n, n)) &&
           db.commit_transaction(tx);
  };
  {
    auto db = open_db(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->create_index("c", "k"));
    for (std::int64_t k = 1; k <= documents; ++k) ASSERT_TRUE(db->insert("c", keyed(k, 1)));
    ASSERT_TRUE(transaction(*db, 1));
  }
  const int code = exit_code_in_child([&] {
    auto db = Halden::open(dir);
    if (!db) return 2;
    if (!set_v_for_each_k(**db, "c", documents, 2)) return 3;
    if (!transaction(**db, 2)) return 4;
    ::_exit(0);  // killed: nothing closed
  });
  ASSERT_EQ(code, 0);
}

// "" when the archive at `archive_dir` (its manifest and the segments it
// lists) holds, for each collection named in `records`, that many records,
// and no sequence number twice (listed twice in the manifest, or held by two
// records); else what differs.
inline std::string archive_holds_once(const std::filesystem::path& archive_dir,
                                      const std::map<std::string, std::uint64_t>& records) {
  auto manifest = archive::Manifest::parse(read_text(archive_dir / archive::kManifestName));
  if (!manifest) return "manifest: " + manifest.error().to_string();
  std::string out;
  std::map<std::string, std::uint64_t> held;
  std::map<std::uint64_t, int> seen;
  for (const archive::ManifestEntry& e : manifest->segments) {
    Bytes bytes = read_all(archive_dir / archive::kSegmentsDir / e.segment);
    if (bytes.size() < archive::kFooterBytes) return e.segment + " is too short";
    bytes.resize(bytes.size() - archive::kFooterBytes);
    auto scanned = Wal::scan_bytes(bytes, nullptr);
    if (!scanned) return e.segment + ": " + scanned.error().to_string();
    const auto name = Wal::parse_sealed_segment_name(e.original);
    const std::string collection = name ? std::string(name->collection) : e.original;
    for (const WalRecord& r : *scanned) {
      ++held[collection];
      if (r.gsn == 0) out += " " + e.segment + " holds a record without a sequence number;";
      if (++seen[r.gsn] == 2) out += " sequence number " + std::to_string(r.gsn) + " twice;";
    }
  }
  for (const auto& [collection, want] : records) {
    if (held[collection] != want) {
      out += " " + collection + ": " + std::to_string(held[collection]) + " records archived of " +
             std::to_string(want) + ";";
    }
  }
  return out;
}

}  // namespace test
}  // namespace halden
