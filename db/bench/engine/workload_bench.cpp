// What a user meets through the database handle, beside SQLite, with both
// sides' caches as they come (ours: the default document cache; SQLite: its
// default page cache) and data larger than our cache.
//
//   indexed find, random ids over 262,144 docs, default cache
//       `Halden::find_with_options` of {"email": ...} (a field index on
//       "email"), one match, ids drawn at random over the whole collection,
//       memory mode and disk-first; SQLite: an expression index on
//       body ->> '$.email', one autocommit query each, and all inside one
//       read transaction.
//   mixed workload, 200,000 orders then 10,000 operations, durable
//       60% indexed find of a customer's orders, 20% update by id, 10% insert,
//       10% "$match" on the customer + "$group" by status with "$sum"; the
//       same operations in the same order on both sides, every write durable
//       when it returns (SQLite: WAL mode, synchronous=FULL, autocommit).
//       Memory mode and disk-first. The load of the 200,000 orders is not
//       timed; counters give the find's median latency and the documents
//       found.
//
//   orders: mixed workload with an indexed aggregation, 50,000 orders then
//   3,000 operations, durable
//       A shop's orders (`bench::order_doc`: nested "customer", an "items"
//       array, about 730 bytes as JSON, compressed on disk), field indexes on
//       "customer.email" and "status". 60% find of a customer's orders by
//       "customer.email", 20% update of one order's "status" by id, 10%
//       insert, 10% "$match" on one "status" (about 12.5% of the orders) then
//       "$group" by "customer.tier" with a count and a "$sum" of "total"; the
//       same operations in the same order on both sides, every write durable
//       (SQLite: WAL, synchronous=FULL, expression indexes on both fields,
//       JSONB bodies, prepared statements). Memory mode and disk-first.
//       Counters: the find's and the aggregation's median latency, the
//       documents found and the orders grouped (equal on both sides).
//   orders: $match on an indexed status then $group by customer.tier
//       That aggregation alone over the 50,000 orders as loaded, the eight
//       statuses in turn (each giving one group per tier; a counter gives the
//       orders grouped per run), memory mode and disk-first, parallel and on
//       one core; SQLite:
//       `SELECT tier, count(*), sum(total) ... WHERE status = ? GROUP BY tier`,
//       with its default page cache and with the whole database in it.
//
// Both sides return what a caller can use: ours owned JSON documents, SQLite
// a copy of each row's body (its JSONB bytes).
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "harness.h"

namespace halden {
namespace {

using bench::Sqlite;
using Clock = std::chrono::steady_clock;

Json parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v) bench::die("bench JSON: " + v.error().to_string());
  return std::move(*v);
}

// Rows a statement returns, each body copied out.
std::size_t sqlite_rows(bench::Statement& q) {
  std::size_t n = 0;
  while (q.step()) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(q.get(), 0));
    Bytes copy(p, p + sqlite3_column_bytes(q.get(), 0));
    benchmark::DoNotOptimize(copy.data());
    ++n;
  }
  q.reset();
  return n;
}

// A fresh data directory holding `docs` as the collection `name` with a
// field index on `field`, opened by the handle (the index built).
struct Loaded {
  std::unique_ptr<bench::BenchDir> dir;
  std::shared_ptr<Halden> db;
};

Loaded load_ours(const std::string& name, const bench::Corpus& docs, bool disk_first,
                 const std::vector<std::string>& fields) {
  Loaded l;
  l.dir = std::make_unique<bench::BenchDir>();
  (void)bench::stored_collection(name, l.dir->path(), docs, disk_first);
  auto db = Halden::open(l.dir->path());
  if (!db) bench::die("opening the database: " + db.error().to_string());
  l.db = std::move(*db);
  for (const std::string& field : fields) {
    if (!l.db->create_index(name, field)) bench::die("creating the index");
  }
  return l;
}

// A database file in `dir` holding `docs` as JSONB with an expression index
// on each of `fields`, left with SQLite's default page cache.
std::unique_ptr<Sqlite> load_peer(const bench::BenchDir& dir, const bench::Corpus& docs,
                                  const std::vector<std::string>& fields) {
  auto db = std::make_unique<Sqlite>(dir / "peer.sqlite");
  db->load_docs(docs, Sqlite::Body::Jsonb);
  int n = 0;
  for (const std::string& field : fields) {
    db->exec("CREATE INDEX docs_field" + std::to_string(n++) + " ON docs(body ->> '$." + field +
             "')");
  }
  db->exec("ANALYZE");
  db->exec("PRAGMA synchronous=FULL");
  return db;
}

// ---- indexed find beyond the cache ---------------------------------------------

constexpr std::size_t kFindDocs = 262'144;

// As many draws as documents: the ids a run visits are far more than the
// default cache holds (a short cycle of draws would fit in it and measure a
// warm cache).
std::vector<std::string> random_emails() {
  std::mt19937_64 rng(11);
  std::vector<std::string> out(kFindDocs);
  for (auto& e : out) e = "user" + std::to_string(1 + rng() % kFindDocs) + "@mail.example.org";
  return out;
}

void ours_find(benchmark::State& state, bool disk_first) {
  static Loaded loaded[2];
  Loaded& l = loaded[disk_first];
  if (!l.db) l = load_ours("users", bench::corpus(kFindDocs), disk_first, {"email"});
  std::vector<Json> queries;
  for (const std::string& e : random_emails()) {
    Json q = Json::object();
    q.set("email", Json(e));
    queries.push_back(std::move(q));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto docs = l.db->find_with_options("users", queries[i++ & (queries.size() - 1)], {});
    if (!docs || docs->size() != 1) state.SkipWithError("not exactly one document");
    benchmark::DoNotOptimize(docs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Each query its own autocommit read, or (`one_read`) all inside one read
// transaction, as an expert reading in a burst would.
void sqlite_find(benchmark::State& state, bool one_read) {
  static bench::BenchDir dir;
  static const std::unique_ptr<Sqlite> db = load_peer(dir, bench::corpus(kFindDocs), {"email"});
  bench::Statement q(db->get(), "SELECT body FROM docs WHERE body ->> '$.email' = ?");
  const auto emails = random_emails();
  std::size_t i = 0;
  std::optional<bench::ReadTransaction> tx;
  if (one_read) tx.emplace(*db);
  for (auto _ : state) {
    const std::string& e = emails[i++ & (emails.size() - 1)];
    sqlite3_bind_text(q.get(), 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
    if (sqlite_rows(q) != 1) state.SkipWithError("not exactly one row");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// ---- mixed workload -----------------------------------------------------------

constexpr std::size_t kOrders = 200'000;
constexpr std::size_t kOps = 10'000;
constexpr std::uint64_t kCustomers = 20'000;

Json order(std::uint64_t n) {
  static const char* const kStatus[] = {"new", "paid", "packed", "shipped", "returned"};
  static const char* const kRegions[] = {"north", "south", "east", "west", "centre", "islands"};
  std::mt19937_64 rng(n * 0x9e3779b97f4a7c15ull + 17);
  Json d = Json::object();
  d.set("customer", Json(static_cast<long long>(1 + rng() % kCustomers)));
  d.set("status", Json(kStatus[rng() % 5]));
  d.set("region", Json(kRegions[rng() % 6]));
  d.set("amount", Json(static_cast<double>(rng() % 100000) / 100.0));
  d.set("qty", Json(static_cast<long long>(1 + rng() % 9)));
  d.set("sku", Json("SKU-" + std::to_string(rng() % 5000)));
  d.set("created_at", Json("2025-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10)));
  d.set("note", Json("left at the door if nobody answers"));
  return d;
}

const bench::Corpus& orders() {
  static const bench::Corpus c = bench::make_corpus(kOrders, [](std::uint64_t id) {
    Json d = order(id);
    d.set("_id", Json(static_cast<unsigned long long>(id)));
    d.set("_version", Json(1));
    return d;
  });
  return c;
}

enum class Op { Find, Update, Insert, Group };

struct Step {
  Op op;
  std::uint64_t arg;  // the customer, or the id to update, or the new order's number
};

// The operations in order, the same for both sides.
const std::vector<Step>& steps() {
  static const std::vector<Step> s = [] {
    std::mt19937_64 rng(5);
    std::vector<Step> out;
    std::uint64_t inserted = 0;
    for (std::size_t i = 0; i < kOps; ++i) {
      const unsigned pick = static_cast<unsigned>(rng() % 10);
      if (pick < 6) {
        out.push_back({Op::Find, 1 + rng() % kCustomers});
      } else if (pick < 8) {
        out.push_back({Op::Update, 1 + rng() % kOrders});
      } else if (pick < 9) {
        out.push_back({Op::Insert, kOrders + ++inserted});
      } else {
        out.push_back({Op::Group, 1 + rng() % kCustomers});
      }
    }
    return out;
  }();
  return s;
}

// What a workload run gathers for its counters: the find's and the
// aggregation's latencies, the documents found and the orders grouped.
struct Tally {
  std::vector<double> find_us, group_us;
  std::size_t found = 0;
  std::uint64_t grouped = 0;
};

double micros_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// `fn()`, its duration appended to `us`.
template <class Fn>
auto timed(std::vector<double>& us, Fn&& fn) {
  const Clock::time_point t = Clock::now();
  auto r = fn();
  us.push_back(micros_since(t));
  return r;
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Each iteration: `setup()` (untimed) makes what `work` runs on, `work` runs
// timed and fills a fresh tally, and what `setup` made is dropped untimed.
// The last iteration's tally is returned.
template <class Setup, class Work>
Tally fresh_each_iteration(benchmark::State& state, Setup&& setup, Work&& work) {
  Tally tally;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto made = setup();
      tally = Tally{};
      state.ResumeTiming();
      work(*made, tally);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  return tally;
}

// The documents `query` finds.
std::size_t ours_found(Halden& db, const Json& query) {
  auto docs = db.find_with_options("orders", query, {});
  if (!docs) bench::die("find: " + docs.error().to_string());
  return docs->size();
}

void ours_update_by_id(Halden& db, std::uint64_t id, const Json& update) {
  Json q = Json::object();
  q.set("_id", Json(static_cast<unsigned long long>(id)));
  auto n = db.update("orders", q, update);
  if (!n || *n != 1) bench::die("update by id");
}

// Runs an update that must change one row.
void sqlite_update_one(bench::Statement& update, const Sqlite& db) {
  update.run();
  if (sqlite3_changes(db.get()) != 1) bench::die("update by id");
}

void ours_mixed(benchmark::State& state, bool disk_first) {
  const Json group_stage =
      parse(R"({"$group": {"_id": "$status", "total": {"$sum": "$amount"}}})");
  const Json update = parse(R"({"$set": {"status": "shipped"}})");
  const auto load = [&] {
    return std::make_unique<Loaded>(load_ours("orders", orders(), disk_first, {"customer"}));
  };
  Tally t = fresh_each_iteration(state, load, [&](Loaded& l, Tally& tally) {
    for (const Step& s : steps()) {
      switch (s.op) {
        case Op::Find: {
          Json q = Json::object();
          q.set("customer", Json(static_cast<long long>(s.arg)));
          tally.found += timed(tally.find_us, [&] { return ours_found(*l.db, q); });
          break;
        }
        case Op::Update:
          ours_update_by_id(*l.db, s.arg, update);
          break;
        case Op::Insert:
          if (!l.db->insert("orders", order(s.arg))) bench::die("insert");
          break;
        case Op::Group: {
          Json match = Json::object();
          match.set("customer", Json(static_cast<long long>(s.arg)));
          Json match_stage = Json::object();
          match_stage.set("$match", std::move(match));
          JsonArray stages;
          stages.push_back(std::move(match_stage));
          stages.push_back(group_stage);
          auto out = l.db->aggregate("orders", Json(std::move(stages)));
          if (!out) bench::die("aggregate: " + out.error().to_string());
          benchmark::DoNotOptimize(out->data());
          break;
        }
      }
    }
  });
  state.counters["find_p50_us"] = median(t.find_us);
  state.counters["found"] = static_cast<double>(t.found);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kOps));
}

// A peer loaded with `docs` (an expression index on each of `fields`) and
// its four prepared statements; the statements go first, then the database,
// then its directory.
struct PeerRun {
  PeerRun(const bench::Corpus& docs, const std::vector<std::string>& fields, const char* find_sql,
          const char* update_sql, const char* group_sql)
      : db(load_peer(*dir, docs, fields)),
        find(db->get(), find_sql),
        update(db->get(), update_sql),
        insert(db->get(), "INSERT INTO docs(body) VALUES (jsonb(?))"),
        group(db->get(), group_sql) {}

  std::unique_ptr<bench::BenchDir> dir = std::make_unique<bench::BenchDir>();
  std::unique_ptr<Sqlite> db;
  bench::Statement find, update, insert, group;
};

void sqlite_mixed(benchmark::State& state) {
  const auto load = [] {
    return std::make_unique<PeerRun>(
        orders(), std::vector<std::string>{"customer"},
        "SELECT body FROM docs WHERE body ->> '$.customer' = ?",
        "UPDATE docs SET body = jsonb_set(body, '$.status', 'shipped') WHERE id = ?",
        "SELECT body ->> '$.status', sum(body ->> '$.amount') FROM docs "
        "WHERE body ->> '$.customer' = ? GROUP BY 1");
  };
  Tally t = fresh_each_iteration(state, load, [](PeerRun& run, Tally& tally) {
    auto& [dir, db, find, update, insert, group] = run;
    for (const Step& s : steps()) {
      switch (s.op) {
        case Op::Find:
          tally.found += timed(tally.find_us, [&] {
            sqlite3_bind_int64(find.get(), 1, static_cast<sqlite3_int64>(s.arg));
            return sqlite_rows(find);
          });
          break;
        case Op::Update:
          sqlite3_bind_int64(update.get(), 1, static_cast<sqlite3_int64>(s.arg));
          sqlite_update_one(update, *db);
          break;
        case Op::Insert: {
          const std::string text = json::write(order(s.arg));
          sqlite3_bind_text(insert.get(), 1, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT);
          insert.run();
          break;
        }
        case Op::Group:
          sqlite3_bind_int64(group.get(), 1, static_cast<sqlite3_int64>(s.arg));
          while (group.step()) benchmark::DoNotOptimize(sqlite3_column_double(group.get(), 1));
          group.reset();
          break;
      }
    }
  });
  state.counters["find_p50_us"] = median(t.find_us);
  state.counters["found"] = static_cast<double>(t.found);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kOps));
}

// ---- orders: mixed workload with an indexed aggregation ------------------------

constexpr std::size_t kShopOrders = 50'000;
constexpr std::size_t kShopOps = 3'000;
// The statuses `bench::order_doc` gives, each to about 12.5% of the orders.
constexpr const char* kOrderStatuses[] = {"new",       "paid",     "packed",   "shipped",
                                          "delivered", "returned", "refunded", "cancelled"};
constexpr std::size_t kTiers = 4;  // the groups of every aggregation

const bench::Corpus& shop_orders() {
  static const bench::Corpus c = bench::make_corpus(kShopOrders, bench::order_doc);
  return c;
}

// A new order as a caller inserts it: no "_id" (the store gives one).
Json new_order(std::uint64_t n) {
  Json d = bench::order_doc(n);
  d.as_object().remove("_id");
  d.as_object().remove("_version");
  return d;
}

std::string customer_email(std::uint64_t customer) {
  return "customer" + std::to_string(customer) + "@shop.example.com";
}

struct ShopStep {
  Op op;
  std::uint64_t arg;   // the customer, the id to update or the new order's number
  std::size_t status;  // the status set (update) or matched (group)
};

// The operations in order, the same for both sides.
const std::vector<ShopStep>& shop_steps() {
  static const std::vector<ShopStep> s = [] {
    std::mt19937_64 rng(23);
    std::vector<ShopStep> out;
    std::uint64_t inserted = 0;
    for (std::size_t i = 0; i < kShopOps; ++i) {
      const unsigned pick = static_cast<unsigned>(rng() % 10);
      const std::size_t status = rng() % std::size(kOrderStatuses);
      if (pick < 6) {
        out.push_back({Op::Find, 1 + rng() % bench::kOrderCustomers, 0});
      } else if (pick < 8) {
        out.push_back({Op::Update, 1 + rng() % kShopOrders, status});
      } else if (pick < 9) {
        out.push_back({Op::Insert, kShopOrders + ++inserted, 0});
      } else {
        out.push_back({Op::Group, 0, status});
      }
    }
    return out;
  }();
  return s;
}

const std::vector<std::string> kShopIndexes = {"customer.email", "status"};

Json shop_pipeline(std::size_t status) {
  Json match = Json::object();
  match.set("status", Json(kOrderStatuses[status]));
  Json match_stage = Json::object();
  match_stage.set("$match", std::move(match));
  JsonArray stages;
  stages.push_back(std::move(match_stage));
  stages.push_back(parse(R"({"$group": {"_id": "$customer.tier", "orders": {"$sum": 1},
                                        "revenue": {"$sum": "$total"}}})"));
  return Json(std::move(stages));
}

constexpr const char* kShopGroupSql =
    "SELECT body ->> '$.customer.tier', count(*), sum(body ->> '$.total') FROM docs "
    "WHERE body ->> '$.status' = ? GROUP BY 1";

// Our aggregation of `status`; the orders it counted.
std::uint64_t ours_shop_group(Halden& db, const Json& pipeline) {
  auto out = db.aggregate("orders", pipeline);
  if (!out) bench::die("aggregate: " + out.error().to_string());
  if (out->size() != kTiers) bench::die("aggregate: not one group per tier");
  std::uint64_t counted = 0;
  for (const Json& g : *out) counted += g.get_u64("orders").value_or(0);
  return counted;
}

std::uint64_t sqlite_shop_group(bench::Statement& group, std::size_t status) {
  const char* s = kOrderStatuses[status];
  sqlite3_bind_text(group.get(), 1, s, -1, SQLITE_STATIC);
  std::uint64_t counted = 0;
  std::size_t rows = 0;
  while (group.step()) {
    counted += static_cast<std::uint64_t>(sqlite3_column_int64(group.get(), 1));
    benchmark::DoNotOptimize(sqlite3_column_double(group.get(), 2));
    ++rows;
  }
  group.reset();
  if (rows != kTiers) bench::die("group: not one row per tier");
  return counted;
}

// The find's and the aggregation's median latency, the documents found and
// the orders the aggregations counted (the same on both sides).
void shop_counters(benchmark::State& state, Tally& t) {
  state.counters["find_p50_us"] = median(t.find_us);
  state.counters["agg_p50_us"] = median(t.group_us);
  state.counters["found"] = static_cast<double>(t.found);
  state.counters["grouped"] = static_cast<double>(t.grouped);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kShopOps));
}

void ours_shop(benchmark::State& state, bool disk_first) {
  std::vector<Json> pipelines;
  std::vector<Json> updates;
  for (std::size_t i = 0; i < std::size(kOrderStatuses); ++i) {
    pipelines.push_back(shop_pipeline(i));
    Json set = Json::object();
    set.set("status", Json(kOrderStatuses[i]));
    Json update = Json::object();
    update.set("$set", std::move(set));
    updates.push_back(std::move(update));
  }
  const auto load = [&] {
    return std::make_unique<Loaded>(load_ours("orders", shop_orders(), disk_first, kShopIndexes));
  };
  Tally t = fresh_each_iteration(state, load, [&](Loaded& l, Tally& tally) {
    for (const ShopStep& s : shop_steps()) {
      switch (s.op) {
        case Op::Find: {
          Json q = Json::object();
          q.set("customer.email", Json(customer_email(s.arg)));
          tally.found += timed(tally.find_us, [&] { return ours_found(*l.db, q); });
          break;
        }
        case Op::Update:
          ours_update_by_id(*l.db, s.arg, updates[s.status]);
          break;
        case Op::Insert:
          if (!l.db->insert("orders", new_order(s.arg))) bench::die("insert");
          break;
        case Op::Group:
          tally.grouped +=
              timed(tally.group_us, [&] { return ours_shop_group(*l.db, pipelines[s.status]); });
          break;
      }
    }
  });
  shop_counters(state, t);
}

void sqlite_shop(benchmark::State& state) {
  const auto load = [] {
    return std::make_unique<PeerRun>(
        shop_orders(), kShopIndexes, "SELECT body FROM docs WHERE body ->> '$.customer.email' = ?",
        "UPDATE docs SET body = jsonb_set(body, '$.status', ?) WHERE id = ?", kShopGroupSql);
  };
  Tally t = fresh_each_iteration(state, load, [](PeerRun& run, Tally& tally) {
    auto& [dir, db, find, update, insert, group] = run;
    for (const ShopStep& s : shop_steps()) {
      switch (s.op) {
        case Op::Find:
          tally.found += timed(tally.find_us, [&] {
            const std::string e = customer_email(s.arg);
            sqlite3_bind_text(find.get(), 1, e.data(), static_cast<int>(e.size()), SQLITE_STATIC);
            return sqlite_rows(find);
          });
          break;
        case Op::Update:
          sqlite3_bind_text(update.get(), 1, kOrderStatuses[s.status], -1, SQLITE_STATIC);
          sqlite3_bind_int64(update.get(), 2, static_cast<sqlite3_int64>(s.arg));
          sqlite_update_one(update, *db);
          break;
        case Op::Insert: {
          const std::string text = json::write(new_order(s.arg));
          sqlite3_bind_text(insert.get(), 1, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT);
          insert.run();
          break;
        }
        case Op::Group:
          tally.grouped +=
              timed(tally.group_us, [&] { return sqlite_shop_group(group, s.status); });
          break;
      }
    }
  });
  shop_counters(state, t);
}

// The aggregation alone over the orders as loaded, the statuses in turn.
void ours_shop_group_alone(benchmark::State& state, bool disk_first) {
  static std::map<bool, Loaded> loaded;
  Loaded& l = loaded[disk_first];
  if (!l.db) l = load_ours("orders", shop_orders(), disk_first, kShopIndexes);
  std::vector<Json> pipelines;
  for (std::size_t i = 0; i < std::size(kOrderStatuses); ++i) pipelines.push_back(shop_pipeline(i));
  std::size_t i = 0;
  std::uint64_t grouped = 0;
  for (auto _ : state) grouped += ours_shop_group(*l.db, pipelines[i++ % pipelines.size()]);
  state.counters["grouped_per_run"] =
      static_cast<double>(grouped) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// `whole_cache`: through a second connection whose page cache is sized to
// the database and filled first, as a reader wanting every page in memory
// would set it.
void sqlite_shop_group_alone(benchmark::State& state, bool whole_cache) {
  static bench::BenchDir dir;
  static const std::unique_ptr<Sqlite> db = load_peer(dir, shop_orders(), kShopIndexes);
  static const std::unique_ptr<Sqlite> cached = [] {
    auto c = std::make_unique<Sqlite>(dir / "peer.sqlite");
    c->cache_whole_database();
    return c;
  }();
  bench::Statement group((whole_cache ? cached : db)->get(), kShopGroupSql);
  std::size_t i = 0;
  std::uint64_t grouped = 0;
  for (auto _ : state) grouped += sqlite_shop_group(group, i++ % std::size(kOrderStatuses));
  state.counters["grouped_per_run"] =
      static_cast<double>(grouped) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

[[maybe_unused]] const bool kRegistered = [] {
  const std::string find = "indexed find, random ids over 262,144 docs, default cache";
  bench::subject(find, "handle find, memory mode", [](auto& s) { ours_find(s, false); })->UseRealTime();
  bench::subject(find, "handle find, disk-first", [](auto& s) { ours_find(s, true); })->UseRealTime();
  bench::peer(find, "sqlite, expression index, default page cache", [](auto& s) { sqlite_find(s, false); })
      ->UseRealTime();
  bench::peer(find, "sqlite, expression index, default page cache, one read transaction",
              [](auto& s) { sqlite_find(s, true); })
      ->UseRealTime();

  // A whole workload per iteration, one iteration per repetition.
  const auto whole_run = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  const std::string mixed = "mixed workload, 200,000 orders then 10,000 operations, durable";
  whole_run(bench::subject(mixed, "handle, memory mode", [](auto& s) { ours_mixed(s, false); }));
  whole_run(bench::subject(mixed, "handle, disk-first", [](auto& s) { ours_mixed(s, true); }));
  whole_run(bench::peer(mixed, "sqlite, WAL, synchronous=FULL, default page cache", sqlite_mixed));
  const std::string shop =
      "orders: mixed workload with an indexed aggregation, 50,000 orders then 3,000 operations, "
      "durable";
  whole_run(bench::subject(shop, "handle, memory mode", [](auto& s) { ours_shop(s, false); }));
  whole_run(bench::subject(shop, "handle, disk-first", [](auto& s) { ours_shop(s, true); }));
  whole_run(
      bench::peer(shop, "sqlite, WAL, synchronous=FULL, JSONB, default page cache", sqlite_shop));

  for (const bool one_core : {false, true}) {
    const auto on = [one_core](std::function<void(benchmark::State&)> fn) {
      return one_core ? bench::on_one_core(std::move(fn)) : fn;
    };
    const std::string alone =
        std::string(
            "orders: $match on an indexed status then $group by customer.tier (count, sum "
            "of total), 50,000 orders") +
        (one_core ? ", one core" : "");
    bench::subject(alone, "handle's aggregate, memory mode",
                   on([](auto& s) { ours_shop_group_alone(s, false); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::subject(alone, "handle's aggregate, disk-first",
                   on([](auto& s) { ours_shop_group_alone(s, true); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(alone, "sqlite, JSONB, default page cache",
                on([](auto& s) { sqlite_shop_group_alone(s, false); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    bench::peer(alone, "sqlite, JSONB, whole database in its page cache",
                on([](auto& s) { sqlite_shop_group_alone(s, true); }))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace halden
