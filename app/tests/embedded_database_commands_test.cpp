// The database, collection, dashboard and document commands on an embedded
// database, through the handler with JSON payloads.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "commands/commands.h"
#include "engine/engine.h"
#include "test_support.h"

namespace halden::app {
namespace {

using test::outcome;
using test::parse_json;

std::string status_of(const std::filesystem::path& dir) {
  return R"(ok {"connected":true,"mode":"embedded","detail":")" + dir.string() + R"("})";
}

std::string open_call(const std::filesystem::path& dir) {
  return R"({"path": ")" + dir.string() + R"("})";
}

// An application with an embedded database open on a fresh directory.
class EmbeddedDb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(outcome(state_, "open_embedded", open_call(dir())), status_of(dir()));
  }
  std::filesystem::path dir() const { return tmp_ / "db"; }
  std::string run(std::string_view name, std::string_view payload = "{}") {
    return outcome(state_, name, payload);
  }
  Halden& db() { return *state_.backend.backend.embedded()->db; }

  halden::test::TempDir tmp_;
  AppState state_;
};

// ---- open_embedded --------------------------------------------------------------------

TEST(OpenEmbedded, OpensReplacesAndNeverOpensTwice) {
  halden::test::TempDir tmp;
  AppState state;
  const auto first = tmp / "a" / "b" / "first";
  EXPECT_EQ(outcome(state, "open_embedded", open_call(first)), status_of(first));
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_EQ(outcome(state, "get_connection_status"), status_of(first));
  const Halden* handle = state.backend.backend.embedded()->db.get();

  // The same directory, spelled otherwise: the current status, the same handle.
  EXPECT_EQ(outcome(state, "open_embedded", open_call(first.string() + "/.")), status_of(first));
  EXPECT_EQ(state.backend.backend.embedded()->db.get(), handle);

  // A failed open leaves the connection as it was.
  halden::test::write_all(tmp / "file", as_bytes("x"));
  // A regular file where the database directory should be fails in the engine. Only the prefix is
  // compared because the operating system's message follows it.
  const std::string failed = outcome(state, "open_embedded", open_call(tmp / "file"));
  EXPECT_TRUE(failed.starts_with("error failed to open database: io error: ")) << failed;
  const auto locked = tmp / "locked";
  {
    auto other = Halden::open(locked);
    ASSERT_TRUE(other);
    EXPECT_EQ(outcome(state, "open_embedded", open_call(locked)),
              "error failed to open database: io error: database directory " + locked.string() +
                  " is already open in another handle");
  }
  // Both failed opens above left the first connection in place.
  EXPECT_EQ(outcome(state, "get_connection_status"), status_of(first));

  // Another directory replaces the connection; the first handle is shut down
  // by then (its directory can be opened again).
  const auto second = tmp / "second";
  EXPECT_EQ(outcome(state, "open_embedded", open_call(second)), status_of(second));
  // Halden::open on the first directory now succeeds, which shows the replaced handle has released
  // it.
  EXPECT_TRUE(Halden::open(first).has_value());
  // disconnect answers "ok null" and releases the second directory. After that, data commands
  // answer "error not connected".
  EXPECT_EQ(outcome(state, "disconnect"), "ok null");
  EXPECT_TRUE(Halden::open(second).has_value());
  EXPECT_EQ(outcome(state, "list_collections"), "error not connected");
}

TEST(OpenEmbedded, WarmUpOpensCollectionsWithADatFile) {
  halden::test::TempDir tmp;
  const auto dir = tmp / "db";
  for (int run = 0; run < 2; ++run) {  // the second open replays and empties the logs
    auto db = Halden::open(dir);
    ASSERT_TRUE(db);
    // Only the first pass writes: one document each into "w" and "q". The second pass only opens
    // and closes the database.
    if (run == 0) {
      ASSERT_TRUE((*db)->insert("w", parse_json(R"({"a":1})")));
      ASSERT_TRUE((*db)->insert("q", parse_json(R"({"a":1})")));
    }
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "w.btree"));
  // Both logs are removed and only "w" gets a .dat file. This lets the check below tell a
  // collection opened by the command from one left unopened.
  std::filesystem::remove(dir / "w.wal");
  std::filesystem::remove(dir / "q.wal");
  halden::test::write_all(dir / "w.dat", as_bytes("old"));

  AppState state;
  ASSERT_EQ(outcome(state, "open_embedded", open_call(dir)), status_of(dir));
  // "w" was opened during the command (its log made anew); "q" was not.
  EXPECT_TRUE(std::filesystem::exists(dir / "w.wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "q.wal"));
}

TEST(OpenEmbedded, RetiredLayout) {
  halden::test::TempDir tmp;
  const auto dir = tmp / "db";
  std::filesystem::create_directories(dir);
  halden::test::write_all(dir / "legacy.dat", as_bytes("old"));
  AppState state;
  // The variable is cleared so the refusal path runs whatever environment the test process
  // inherited.
  unsetenv("HALDEN_ALLOW_LEGACY_DAT");
  const std::string refused = outcome(state, "open_embedded", open_call(dir));
  // Only the prefix is compared, since the engine's message goes on after the list of names.
  EXPECT_TRUE(refused.starts_with("error failed to open database: io error: legacy .dat collection "
                                  "files detected without matching .btree: [legacy]. "))
      << refused;
  // A refused open leaves the application disconnected, with an empty detail.
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");

  // With the variable set (overwrite flag 1) the same directory opens. Clearing it right after
  // keeps later tests in this process on the default.
  setenv("HALDEN_ALLOW_LEGACY_DAT", "1", 1);
  EXPECT_EQ(outcome(state, "open_embedded", open_call(dir)), status_of(dir));
  unsetenv("HALDEN_ALLOW_LEGACY_DAT");
  // The warm-up opened an empty collection of that name.
  EXPECT_TRUE(std::filesystem::exists(dir / "legacy.wal"));
  EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "legacy"})"), "ok 0");
}

// ---- databases and collections --------------------------------------------------------

TEST_F(EmbeddedDb, DatabasesAreOne) {
  // An embedded connection shows exactly one database, "halden". Creating or dropping any name is
  // refused with the same text.
  EXPECT_EQ(run("list_databases"), R"(ok ["halden"])");
  EXPECT_EQ(run("create_database", R"({"name": "x"})"),
            "error multiple databases require a Remote Server connection");
  EXPECT_EQ(run("drop_database", R"({"name": "x"})"),
            "error multiple databases require a Remote Server connection");
}

TEST_F(EmbeddedDb, CollectionCommands) {
  EXPECT_EQ(run("list_collections"), "ok []");
  EXPECT_EQ(run("create_collection", R"({"name": "b"})"), R"(ok "collection created")");
  // A second create of "b" is refused. The extra "db" key is accepted and ignored.
  EXPECT_EQ(run("create_collection", R"({"name": "b", "db": "ignored"})"),
            "error collection already exists: b");
  EXPECT_EQ(run("create_collection", R"({"name": "../x"})"),
            "error invalid query: invalid collection name: ../x");
  // Inserting into the unknown collection "a" creates it, and ids in a new collection start at 1.
  EXPECT_EQ(run("insert_document", R"({"collection": "a", "doc": {}})"), R"(ok {"id":1})");
  // The list is in name order, not creation order ("b" was made before "a"), and the "db" key
  // makes no difference.
  EXPECT_EQ(run("list_collections", R"({"db": "sales"})"), R"(ok ["a","b"])");

  // Dropping a collection that does not exist answers the same as dropping a real one.
  EXPECT_EQ(run("drop_collection", R"({"name": "nothing"})"), R"(ok "collection dropped")");
  EXPECT_EQ(run("drop_collection", R"({"name": "b"})"), R"(ok "collection dropped")");
  EXPECT_EQ(run("list_collections"), R"(ok ["a"])");
  EXPECT_EQ(run("drop_collection", R"({"name": ""})"),
            "error invalid query: invalid collection name: ");

  // substr(3) strips "ok " before parsing. Only the key order and docs_kept are checked, because
  // the two sizes depend on the files on disk; "a" holds the one inserted document.
  const Json compacted = parse_json(run("compact_collection", R"({"name": "a"})").substr(3));
  ASSERT_TRUE(compacted.is_object());
  const JsonObject& o = compacted.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.member(0).key, "old_size");
  EXPECT_EQ(o.member(1).key, "new_size");
  EXPECT_EQ(o.member(2).key, "docs_kept");
  EXPECT_EQ(o.member(2).value, Json(1));
  // A name that does not exist is created, as every data call does.
  EXPECT_TRUE(run("compact_collection", R"({"name": "fresh"})").ends_with(R"("docs_kept":0})"));
  EXPECT_EQ(run("list_collections"), R"(ok ["a","fresh"])");
}

// The bytes of every file whose name begins with "<name>.".
std::uint64_t bytes_with_prefix(const std::filesystem::path& dir, const std::string& name) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(name + ".")) {
      total += e.file_size();
    }
  }
  return total;
}

TEST_F(EmbeddedDb, DashboardCountsAndSizesEachCollection) {
  EXPECT_EQ(run("get_dashboard_stats"),
            R"(ok {"collections":[],"total_docs":0,"total_storage_bytes":0})");
  // Three documents go into "alpha" and one into "beta". Only the "ok " prefix is checked, since
  // ids are not the point here.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run("insert_document", R"({"collection": "alpha", "doc": {"n": 1}})").substr(0, 3), "ok ");
  ASSERT_EQ(run("insert_document", R"({"collection": "beta", "doc": {"n": 2}})").substr(0, 3), "ok ");
  // Sizes are measured after all writes, so the dashboard must report each collection's current
  // on-disk bytes, with the total equal to their sum. The check that alpha is above 0 keeps the
  // comparison from passing on empty files.
  const std::uint64_t alpha = bytes_with_prefix(dir(), "alpha");
  const std::uint64_t beta = bytes_with_prefix(dir(), "beta");
  EXPECT_GT(alpha, 0u);
  EXPECT_EQ(run("get_dashboard_stats"),
            R"(ok {"collections":[{"name":"alpha","doc_count":3,"storage_bytes":)" +
                std::to_string(alpha) + R"(},{"name":"beta","doc_count":1,"storage_bytes":)" +
                std::to_string(beta) + R"(}],"total_docs":4,"total_storage_bytes":)" +
                std::to_string(alpha + beta) + "}");
}

// A collection that cannot be counted shows its failure, not 0 documents,
// and adds nothing to the total; the others are counted as ever.
TEST_F(EmbeddedDb, DashboardShowsACountThatFailed) {
  ASSERT_EQ(run("insert_document", R"({"collection": "alpha", "doc": {"n": 1}})").substr(0, 3), "ok ");
  // A folder where the collection's log belongs: its open refuses, naming it.
  std::filesystem::create_directory(dir() / "broken.wal");
  const Json stats = parse_json(run("get_dashboard_stats").substr(3));
  ASSERT_TRUE(stats.is_object());
  // "broken" sorts after "alpha", so it is entry 1 of the collections array.
  const Json* broken = stats.pointer("/collections/1");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->get_string("name"), "broken");
  EXPECT_EQ(broken->get_string("count_error"),
            "io error: cannot read the write-ahead log " + (dir() / "broken.wal").string() +
                ": Is a directory (os error 21)");
  // A failed collection still carries doc_count, as 0, alongside count_error.
  EXPECT_EQ(*broken->get("doc_count"), Json(0));
  // The healthy collection has no count_error key at all, and the total counts only its one
  // document.
  EXPECT_EQ(stats.pointer("/collections/0/count_error"), nullptr);
  EXPECT_EQ(*stats.get("total_docs"), Json(1));
}

// ---- documents ------------------------------------------------------------------------

TEST_F(EmbeddedDb, InsertAndCount) {
  EXPECT_EQ(run("insert_document", R"({"collection": "c", "doc": {"name": "a"}})"), R"(ok {"id":1})");
  // The second insert gets id 2, and the "db" key is ignored.
  EXPECT_EQ(run("insert_document", R"({"collection": "c", "doc": {"name": "b"}, "db": "x"})"),
            R"(ok {"id":2})");
  EXPECT_EQ(run("insert_document", R"({"collection": "c", "doc": [1]})"),
            "error document must be a JSON object");
  EXPECT_EQ(run("insert_document", R"({"collection": "c", "doc": null})"),
            "error document must be a JSON object");
  EXPECT_EQ(run("insert_document", R"({"collection": "a/b", "doc": {}})"),
            "error invalid query: invalid collection name: a/b");

  EXPECT_EQ(run("count_documents", R"({"collection": "c"})"), "ok 2");
  // A null query counts like an absent one, so every document is counted.
  EXPECT_EQ(run("count_documents", R"({"collection": "c", "query": null})"), "ok 2");
  EXPECT_EQ(run("count_documents", R"({"collection": "c", "query": {"name": "b"}})"), "ok 1");
  EXPECT_EQ(run("count_documents", R"({"collection": "c", "query": "x"})"),
            "error invalid query: query must be a JSON object");
  // An $and that is not a list is refused. Only the common prefix is compared, so the wording of
  // the rest is not pinned.
  EXPECT_EQ(run("count_documents", R"({"collection": "c", "query": {"$and": 5}})").substr(0, 21),
            "error invalid query: ");
  // Counting a collection that does not exist creates it.
  EXPECT_EQ(run("count_documents", R"({"collection": "new"})"), "ok 0");
  EXPECT_EQ(run("list_collections"), R"(ok ["c","new"])");
}

// A number beyond the range of a double is refused with the engine's error,
// which names the field, by every command that writes documents; nothing
// stored changes. Numbers within the range are stored as before.
TEST_F(EmbeddedDb, NumbersBeyondADoubleAreRefusedNamingTheField) {
  // 1e308 is within a double's range and is stored. It comes back written as 1e+308, after _id and
  // _version.
  ASSERT_EQ(run("insert_document", R"({"collection": "c", "doc": {"k": 1, "f": 1e308}})"),
            R"(ok {"id":1})");
  const std::string stored = run("find_documents", R"({"params": {"collection": "c"}})");
  EXPECT_EQ(stored, R"(ok [{"_id":1,"_version":1,"f":1e+308,"k":1}])");
  // Each case pairs a command, its payload and the exact reply. The path 'a.b.1' shows that nested
  // fields are named with dots and that array elements are named by their index.
  const struct {
    const char* command;
    const char* payload;
    const char* error;
  } cases[] = {
      {"insert_document", R"({"collection": "c", "doc": {"f": 1e400}})",
       "error codec error: number in field 'f' is beyond the range of a double: 1e400"},
      {"insert_document", R"({"collection": "c", "doc": {"a": {"b": [0, -1e400]}}})",
       "error codec error: number in field 'a.b.1' is beyond the range of a double: -1e400"},
      {"update_documents",
       R"({"collection": "c", "query": {"k": 1}, "update": {"$set": {"f": 1e309}}})",
       "error codec error: number in field 'f' is beyond the range of a double: 1e309"},
      {"run_aggregation",
       R"({"collection": "c", "pipeline": [{"$addFields": {"g": 1e400}}, {"$out": "c"}]})",
       "error codec error: number in field 'g' is beyond the range of a double: 1e400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.payload), c.error) << c.payload;
    // After each refused write the whole collection reads back exactly as before, including after
    // the aggregation that would have written through $out.
    EXPECT_EQ(run("find_documents", R"({"params": {"collection": "c"}})"), stored) << c.payload;
  }
}

TEST_F(EmbeddedDb, FindWithSortSkipAndLimit) {
  // The documents get ids 1 to 4 in this order: 1 = b/30, 2 = a/20, 3 = b/40, 4 = a/50.
  for (const char* doc : {R"({"name": "b", "age": 30})", R"({"name": "a", "age": 20})",
                          R"({"name": "b", "age": 40})", R"({"name": "a", "age": 50})"}) {
    ASSERT_EQ(run("insert_document", std::string(R"({"collection": "p", "doc": )") + doc + "}").substr(0, 3),
              "ok ");
  }
  // The lambda concatenates the returned _id values in order, which is unambiguous only because
  // every id here is one digit. An error reply is returned unchanged so it can be compared
  // directly.
  auto ids = [&](std::string_view params) {
    const std::string o = run("find_documents", std::string(R"({"params": )") + std::string(params) + "}");
    if (!o.starts_with("ok ")) return o;
    std::string out;
    const Json docs = parse_json(o.substr(3));
    for (const Json& d : docs.as_array()) {
      out += std::to_string(*d.get("_id")->as_u64());
    }
    return out;
  };
  // Name ascending, then age descending within a name: a gives 4 (50) then 2 (20), b gives 3 (40)
  // then 1 (30), so "4231".
  EXPECT_EQ(ids(R"({"collection": "p", "sort": {"name": 1, "age": -1}})"), "4231");
  // Only the integer -1 sorts descending.
  for (const char* v : {"-1.0", R"("-1")", "-2", "true", "0", "null", "-1e0"}) {
    // Every one of these values sorts ascending by age: 20, 30, 40, 50 gives ids 2, 1, 3, 4.
    EXPECT_EQ(ids(std::string(R"({"collection": "p", "sort": {"age": )") + v + "}}"), "2134") << v;
  }
  // Age descending is 4, 3, 1, 2. Skipping one and keeping two leaves 3 and 1.
  EXPECT_EQ(ids(R"({"collection": "p", "sort": {"age": -1}, "skip": 1, "limit": 2})"), "31");
  EXPECT_EQ(ids(R"({"collection": "p", "sort": {"_id": -1}, "limit": 3})"), "432");
  // Without a sort list the order is the collection's own: compare the sets.
  auto id_set = [&](std::string_view params) {
    std::string s = ids(params);
    std::sort(s.begin(), s.end());
    return s;
  };
  // The array form gives the collection and then the query by position. Name "a" matches ids 2 and
  // 4.
  EXPECT_EQ(id_set(R"(["p", {"name": "a"}, null, 0, 10])"), "24");
  // A sort given as an array is accepted and every document is still returned.
  EXPECT_EQ(id_set(R"({"collection": "p", "query": null, "sort": ["a"]})"), "1234");
  EXPECT_EQ(id_set(R"({"collection": "p", "sort": {}, "projection": {"a": 1}})"), "1234");
  EXPECT_EQ(id_set(R"({"collection": "p", "query": {"age": {"$gte": 40}}})"), "34");
  EXPECT_EQ(ids(R"({"collection": "p", "query": 5})"), "error invalid query: query must be a JSON object");
  // A missing collection gives an empty result, not an error, and the lookup creates it (see the
  // list below).
  EXPECT_EQ(ids(R"({"collection": "none"})"), "");
  EXPECT_EQ(run("list_collections"), R"(ok ["none","p"])");

  // The documents come back whole, keys in stored order.
  EXPECT_EQ(run("find_documents", R"({"params": {"collection": "p", "query": {"age": 20}}})"),
            R"(ok [{"_id":2,"_version":1,"age":20,"name":"a"}])");
}

TEST(SortSpecFromObject, OnlyTheIntegerMinusOneIsDescending) {
  // The object mixes integer -1, 1, a float, a string, -2, an object and a dotted key. Only "a"
  // and "a.b" should come out descending.
  const Json sort = parse_json(R"({"a": -1, "b": 1, "c": -1.0, "d": "-1", "e": -2, "f": {}, "a.b": -1})");
  const SortSpec spec = commands::documents::sort_spec_from_object(sort.as_object());
  // Every key becomes one entry, in the object's order, and a dotted name is kept as one field.
  ASSERT_EQ(spec.size(), 7u);
  const std::vector<std::pair<std::string, SortOrder>> expect = {
      {"a", SortOrder::Desc}, {"b", SortOrder::Asc}, {"c", SortOrder::Asc},   {"d", SortOrder::Asc},
      {"e", SortOrder::Asc},  {"f", SortOrder::Asc}, {"a.b", SortOrder::Desc}};
  for (std::size_t i = 0; i < spec.size(); ++i) {
    EXPECT_EQ(spec[i].field, expect[i].first);
    EXPECT_EQ(spec[i].order, expect[i].second) << spec[i].field;
  }
  // An empty object gives an empty sort list.
  EXPECT_TRUE(commands::documents::sort_spec_from_object(JsonObject{}).empty());
}

TEST_F(EmbeddedDb, UpdateAndDelete) {
  // Ids 1 and 3 have n = 1, and only id 1 has "tmp".
  for (const char* doc : {R"({"n": 1, "tmp": true})", R"({"n": 2})", R"({"n": 1})"}) {
    ASSERT_TRUE(run("insert_document", std::string(R"({"collection": "c", "doc": )") + doc + "}")
                    .starts_with("ok "));
  }
  // $set and $unset apply together to both matches, 1 and 3. The read-back shows "seen" added,
  // "tmp" gone and _version raised to 2.
  EXPECT_EQ(run("update_documents", R"({"collection": "c", "query": {"n": 1},
                                        "update": {"$set": {"seen": true}, "$unset": {"tmp": ""}}})"),
            R"(ok {"modified":2})");
  EXPECT_EQ(run("update_documents", R"({"collection": "c", "query": {"n": 9}, "update": {"$set": {"a": 1}}})"),
            R"(ok {"modified":0})");
  EXPECT_EQ(run("find_documents", R"({"params": {"collection": "c", "query": {"n": 1}, "sort": {"_id": 1}}})"),
            R"(ok [{"_id":1,"_version":2,"n":1,"seen":true},{"_id":3,"_version":2,"n":1,"seen":true}])");
  EXPECT_EQ(run("update_documents", R"({"collection": "c", "query": {}, "update": 5})"),
            "error invalid query: update must be an object");
  // This deletes ids 1 and 3. Running it again finds nothing and reports 0.
  EXPECT_EQ(run("delete_documents", R"({"collection": "c", "query": {"seen": true}})"),
            R"(ok {"deleted":2})");
  EXPECT_EQ(run("delete_documents", R"({"collection": "c", "query": {"seen": true}})"),
            R"(ok {"deleted":0})");
  // delete_documents refuses a null query, whereas count_documents accepts one.
  EXPECT_EQ(run("delete_documents", R"({"collection": "c", "query": null})"),
            "error invalid query: query must be a JSON object");
  // Only id 2 remains.
  EXPECT_EQ(run("count_documents", R"({"collection": "c"})"), "ok 1");
  // A name beginning with a dot is refused before any matching happens.
  EXPECT_EQ(run("update_documents", R"({"collection": ".c", "query": {}, "update": {}})"),
            "error invalid query: invalid collection name: .c");
}

// Aggregations pass the engine's answer through unchanged.
TEST_F(EmbeddedDb, AggregationAnswersTheEngine) {
  EXPECT_EQ(run("run_aggregation", R"({"collection": "c", "pipeline": [{"$nope": 1}]})"),
            "error invalid pipeline: unknown stage: $nope");
  // An empty pipeline answers an empty list.
  EXPECT_EQ(run("run_aggregation", R"({"collection": "c", "pipeline": []})"), "ok []");
}

}  // namespace
}  // namespace halden::app
