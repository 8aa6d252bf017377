// Power cuts between any two changes of a put, a replacement and a delete,
// with HALDEN_BLOB_SYNC on (the setting under which the store promises
// durability). After the cut and a restart, the reopened store holds for each
// key the state of the last acknowledged operation or of the one in flight,
// every object reads back with its own etag, and no record is ever torn.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "blob_support.h"
#include "power_cut.h"
#include "support/fs_power_cut.h"

namespace halden {
namespace {

using namespace blob_test;
using test::TempDir;

struct Op {
  bool put;
  std::string key;
  std::string value;
};

// New keys, a replacement of each, deletes, and a key put again after its
// delete; values of different sizes.
const std::vector<Op>& workload() {
  static const std::vector<Op> ops = {
      {true, "a", "first a"},
      {true, "b", std::string(5000, 'b')},
      {true, "a", "second a, longer than the first"},
      {false, "b", ""},
      {true, "c", "c"},
      {true, "a", ""},
      {false, "a", ""},
      {true, "b", "b again"},
  };
  return ops;
}

using State = std::map<std::string, std::string>;

State state_after(std::size_t n) {
  State s;
  for (std::size_t i = 0; i < n; ++i) {
    const Op& op = workload()[i];
    if (op.put) {
      s[op.key] = op.value;
    } else {
      s.erase(op.key);
    }
  }
  return s;
}

// Runs the workload until the first failure; the number of operations
// acknowledged. The store is dropped and opened again halfway, so that the
// later operations run above a bound that the drop moved.
std::size_t run_workload(const stdfs::path& db) {
  auto store = BlobStore::open_with_encryption(db);
  if (!store) return 0;
  std::size_t acked = 0;
  for (const Op& op : workload()) {
    if (acked == workload().size() / 2) {
      store->reset();
      store = BlobStore::open_with_encryption(db);
      if (!store) break;
    }
    const bool ok = op.put ? (*store)->put_object("bkt", op.key, as_bytes(op.value), "text/plain", {})
                                 .has_value()
                           : (*store)->delete_object("bkt", op.key).has_value();
    if (!ok) break;
    ++acked;
  }
  return acked;
}

// The state the reopened store holds, checking every object's etag.
State reopened_state(const stdfs::path& db, std::string* err) {
  State s;
  auto store = open_store(db, err);
  if (!store) return {{"<open failed>", ""}};
  const auto buckets = store->list_buckets();
  if (buckets.empty()) return s;
  EXPECT_EQ(buckets, std::vector<std::string>{"bkt"});
  auto metas = store->list_objects("bkt", std::nullopt, std::nullopt);
  EXPECT_TRUE(metas);
  for (const ObjectMeta& m : metas ? *metas : std::vector<ObjectMeta>{}) {
    auto got = store->get_object("bkt", m.key);
    if (!got) {
      s[m.key] = "<" + got.error().to_string() + ">";
      continue;
    }
    EXPECT_EQ(got->meta.etag, blob::etag(got->data)) << m.key;
    s[m.key] = std::string(as_chars(got->data));
  }
  return s;
}

std::string show(const State& s) {
  std::string out = "{";
  for (const auto& [k, v] : s) out += " " + k + "=" + v.substr(0, 12);
  return out + " }";
}

TEST(BlobPowerCutTest, EveryCutPointRecoversAnAcknowledgedState) {
  ScopedEnv sync("HALDEN_BLOB_SYNC", "1");
  ScopedEnv compress("HALDEN_BLOB_COMPRESS", nullptr);
  // How many changes the whole workload makes.
  std::uint64_t total;
  {
    TempDir dir;
    fs::PowerCutFileSystem disk(0);
    fs::UseFileSystem use(disk);
    ASSERT_EQ(run_workload(dir.path()), workload().size());
    total = disk.changes();
  }
  ASSERT_GT(total, 60u);
  int unfinished = 0;  // reopens that removed an unfinished put
  for (std::uint64_t n = 0; n <= total + 2; ++n) {
    for (std::uint64_t seed = 0; seed < test::power_cut_seeds(2); ++seed) {
      TempDir dir;
      fs::PowerCutFileSystem disk(n * 7919 + seed);
      fs::UseFileSystem use(disk);
      disk.cut_after(n);
      const std::size_t acked = run_workload(dir.path());
      ASSERT_TRUE(disk.restart());
      std::string err;
      const State got = reopened_state(dir.path(), &err);
      SCOPED_TRACE("cut after " + std::to_string(n) + " changes, seed " +
                   std::to_string(disk.seed()) + ", " + std::to_string(acked) +
                   " operations acknowledged; restart: " + disk.last_restart());
      const State done = state_after(acked);
      const State in_flight = state_after(std::min(acked + 1, workload().size()));
      EXPECT_TRUE(got == done || got == in_flight)
          << "got " << show(got) << ", acknowledged " << show(done) << ", in flight " << show(in_flight);
      // A torn record or torn data is an unfinished put above the bound,
      // removed: nothing is ever set aside.
      EXPECT_EQ(err.find("quarantining"), std::string::npos) << err;
      if (err.find("unfinished put") != std::string::npos) ++unfinished;
    }
  }
  // The cuts do leave records beside torn data, and the open removes them.
  EXPECT_GT(unfinished, 0);
}

}  // namespace
}  // namespace halden
