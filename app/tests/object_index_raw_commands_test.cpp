// The object, index, raw, SQL and transaction commands on an embedded
// database: a real `Halden` handle on a temporary directory, through the
// command handler.
#include <string>
#include <vector>

#include "app_test_support.h"
#include "engine/engine.h"
#include "test_support.h"

namespace halden::app {
namespace {

using test::outcome;

// Fixture: each test opens an embedded Halden database on a fresh temporary directory and sends
// commands through `AppState`, as the command handler would.
class EmbeddedStore : public ::testing::Test {
 protected:
  // `ASSERT_TRUE` ends the test when opening fails, so `set_embedded` only ever receives an open
  // handle. It is moved in with the directory as text, and `std::nullopt` fills its third member.
  void SetUp() override {
    auto db = Halden::open(dir_.path());
    ASSERT_TRUE(db) << db.error().to_string();
    state_.backend.backend.set_embedded({std::move(*db), dir_.path().string(), std::nullopt});
  }
  // The answer comes back as text from `test::outcome`: "ok <JSON>" or "error <message>", as the
  // expectations show. The payload defaults to an empty object for commands that take no
  // arguments.
  std::string run(std::string_view name, std::string_view payload = "{}") {
    return outcome(state_, name, payload);
  }

  // `dir_` is declared before `state_`, so it is constructed first and destroyed last: the state
  // holding the database handle goes away before the directory object does.
  halden::test::TempDir dir_;
  AppState state_;
};

// ---- objects ------------------------------------------------------------------------

TEST_F(EmbeddedStore, PutAndGetObjectsAsBase64) {
  // "aGVsbG8=" decodes to five bytes, hence size 5. With no `contentType` given, the type is
  // application/octet-stream. Only a prefix is compared, so the fields after `content_type` are
  // not pinned.
  const std::string put = run("put_object", R"({"bucket": "b", "key": "k", "dataB64": "aGVsbG8=",
                                                "metadata": {"who": "me"}})");
  ASSERT_TRUE(put.starts_with(R"(ok {"key":"k","bucket":"b","size":5,"content_type":"application/octet-stream",)"))
      << put;
  // `get_object` answers with the content re-encoded as base64 and a metadata object. That
  // object's own "metadata" member carries the map given at put time.
  const std::string got = run("get_object", R"({"bucket": "b", "key": "k"})");
  ASSERT_TRUE(got.starts_with(R"(ok {"content":"aGVsbG8=","metadata":{"key":"k","bucket":"b","size":5,)")) << got;
  EXPECT_NE(got.find(R"("metadata":{"who":"me"})"), std::string::npos) << got;

  // The empty object, and an empty content type kept as given.
  EXPECT_TRUE(run("put_object", R"({"bucket": "b", "key": "e", "dataB64": "", "contentType": ""})")
                  .starts_with(R"(ok {"key":"e","bucket":"b","size":0,"content_type":"",)"));
  // Empty content round-trips as an empty base64 string.
  EXPECT_TRUE(run("get_object", R"({"bucket": "b", "key": "e"})").starts_with(R"(ok {"content":"",)"));

  // Data that is not canonical base64 stores nothing.
  EXPECT_EQ(run("put_object", R"({"bucket": "b", "key": "x", "dataB64": "aGVsbG8"})"),
            "error invalid base64: Invalid padding");
  // '!' has code 33 and sits at index 4 of "aGVs!G8=", which gives the symbol and offset in the
  // message.
  EXPECT_EQ(run("put_object", R"({"bucket": "b", "key": "x", "dataB64": "aGVs!G8="})"),
            "error invalid base64: Invalid symbol 33, offset 4.");
  // Neither refused put stored anything under "x".
  EXPECT_EQ(run("get_object", R"({"bucket": "b", "key": "x"})"), "error blob not found: b/x");
}

TEST_F(EmbeddedStore, BucketsListingAndDeletion) {
  EXPECT_EQ(run("create_bucket", R"({"name": "b1"})"), R"(ok "bucket created")");
  // Creating a bucket that already exists succeeds again with the same answer.
  EXPECT_EQ(run("create_bucket", R"({"name": "b1"})"), R"(ok "bucket created")");
  // A slash in a bucket name is refused and reported as an io error.
  EXPECT_EQ(run("create_bucket", R"({"name": "a/b"})"),
            "error io error: bucket name contains invalid characters");
  EXPECT_EQ(run("delete_bucket", R"({"name": "nope"})"), "error bucket not found: nope");
  // Three one-byte objects ("QQ==" decodes to one byte). Two of them share the prefix "x/".
  for (std::string_view key : {"x/1", "x/2", "y/1"}) {
    ASSERT_TRUE(run("put_object", R"({"bucket": "b1", "key": ")" + std::string(key) + R"(", "dataB64": "QQ=="})")
                    .starts_with("ok "));
  }
  // Only "b1" is listed, because creating "a/b" failed.
  EXPECT_EQ(run("list_buckets"), R"(ok ["b1"])");
  // Collects the "key" of each metadata entry that `list_objects` returns, or {"error"} when the
  // command fails or yields no value.
  auto keys = [&](std::string_view payload) {
    auto r = test::run(state_, "list_objects", payload);
    std::vector<std::string> out;
    if (!r || !*r) return std::vector<std::string>{"error"};
    for (const Json& meta : (*r)->as_array()) out.emplace_back(*meta.get_string("key"));
    return out;
  };
  // An empty prefix matches every key, and they come back in this order.
  EXPECT_EQ(keys(R"({"bucket": "b1", "prefix": ""})"), (std::vector<std::string>{"x/1", "x/2", "y/1"}));
  // Prefix and limit combine: of "x/1" and "x/2", only the first is returned.
  EXPECT_EQ(keys(R"({"bucket": "b1", "prefix": "x/", "limit": 1})"), (std::vector<std::string>{"x/1"}));
  // A limit of 0 returns an empty list; it does not mean "no limit".
  EXPECT_EQ(keys(R"({"bucket": "b1", "limit": 0})"), (std::vector<std::string>{}));
  EXPECT_EQ(run("list_objects", R"({"bucket": "zz"})"), "error bucket not found: zz");

  EXPECT_EQ(run("delete_object", R"({"bucket": "b1", "key": "x/1"})"), R"(ok "object deleted")");
  // Deleting an object twice fails the second time with the same not-found text that `get_object`
  // gives.
  EXPECT_EQ(run("delete_object", R"({"bucket": "b1", "key": "x/1"})"), "error blob not found: b1/x/1");
  EXPECT_EQ(run("search_objects", R"({"query": "zzzz-nothing"})"), "ok []");
  // The bucket is deleted even though "x/2" and "y/1" are still in it.
  EXPECT_EQ(run("delete_bucket", R"({"name": "b1"})"), R"(ok "bucket deleted")");
  EXPECT_EQ(run("list_buckets"), "ok []");
}

// ---- indexes ------------------------------------------------------------------------

TEST_F(EmbeddedStore, IndexCommands) {
  // A collection with no indexes lists an empty array.
  EXPECT_EQ(run("list_indexes", R"({"collection": "c"})"), "ok []");
  EXPECT_EQ(run("create_index", R"({"collection": "c", "field": "a"})"), R"(ok "index created")");
  // Creating the same field index twice succeeds both times.
  EXPECT_EQ(run("create_index", R"({"collection": "c", "field": "a"})"), R"(ok "index created")");
  // A composite index is named by joining its fields with "_": ["a","b"] gives "a_b". Repeating
  // the call returns the same name.
  EXPECT_EQ(run("create_composite_index", R"({"collection": "c", "fields": ["a", "b"]})"), R"(ok "a_b")");
  EXPECT_EQ(run("create_composite_index", R"({"collection": "c", "fields": ["a", "b"]})"), R"(ok "a_b")");
  // The text index is named "_text", and dropping it before it exists fails.
  EXPECT_EQ(run("drop_index", R"({"collection": "c", "index": "_text"})"), "error index not found: _text");
  EXPECT_EQ(run("create_text_index", R"({"collection": "c", "fields": ["t"]})"), R"(ok "text index created")");
  // Indexes are listed in creation order with their type and fields; none of them is unique.
  EXPECT_EQ(run("list_indexes", R"({"collection": "c"})"),
            R"(ok [{"name":"a","index_type":"field","fields":["a"],"unique":false},)"
            R"({"name":"a_b","index_type":"composite","fields":["a","b"],"unique":false},)"
            R"({"name":"_text","index_type":"text","fields":["t"],"unique":false}])");
  EXPECT_EQ(run("drop_index", R"({"collection": "c", "index": "a"})"), R"(ok "index dropped")");

  // Two documents with the same e = 1, so the unique index below fails on data already stored.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run("execute_raw_command", R"({"command": {"cmd": "insert", "collection": "u", "doc": {"e": 1}}})")
                    .starts_with("ok "));
  }
  EXPECT_EQ(run("create_unique_index", R"({"collection": "u", "field": "e"})"),
            "error unique constraint violated: field 'e' value already exists");
}

// ---- the local command interpreter ---------------------------------------------------

TEST_F(EmbeddedStore, InterpreterRefusals) {
  // A non-string "cmd" and a non-object command both give the missing 'cmd' message. Names are
  // case-sensitive: "PING" is unknown while "ping" runs in the next test.
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {R"({})", "error missing 'cmd' field"},
      {R"({"cmd": 5})", "error missing 'cmd' field"},
      {R"(7)", "error missing 'cmd' field"},
      {R"({"cmd": "PING"})", "error unknown command: PING"},
      {R"({"cmd": "drop", "collection": "c"})", "error unknown command: drop"},
      {R"({"cmd": "find"})", "error missing 'collection'"},
      {R"({"cmd": "count", "collection": 3})", "error missing 'collection'"},
      // "collection" is tested before every other member.
      {R"({"cmd": "insert"})", "error missing 'collection'"},
      {R"({"cmd": "insert", "collection": "c"})", "error missing 'doc'"},
      {R"({"cmd": "update", "collection": "c", "update": {}})", "error missing 'query'"},
      {R"({"cmd": "update", "collection": "c", "query": {}})", "error missing 'update'"},
      {R"({"cmd": "delete", "collection": "c"})", "error missing 'query'"},
      {R"({"cmd": "aggregate", "collection": "c"})", "error missing 'pipeline'"},
      {R"({"cmd": "find", "collection": "c", "sort": {"a": 2}})",
       "error invalid query: sort direction must be 1 (asc) or -1 (desc)"},
      {R"({"cmd": "insert", "collection": "c", "doc": [1]})", "error document must be a JSON object"},
  };
  // Each command is wrapped as the "command" member of the `execute_raw_command` payload; a
  // failure reports which one it was.
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(run("execute_raw_command", R"({"command": )" + std::string(command) + "}"), expected) << command;
  }
}

// The nine are ping, insert, count, find, find_one, list_collections, update, delete and
// aggregate.
TEST_F(EmbeddedStore, InterpreterRunsTheNineCommands) {
  auto raw = [&](std::string_view command) {
    return run("execute_raw_command", R"({"command": )" + std::string(command) + "}");
  };
  // ping ignores "collection", even when it is not a string, and any extra members.
  EXPECT_EQ(raw(R"({"cmd": "ping", "collection": 1, "extra": true})"), R"(ok {"ok":true,"data":"pong"})");
  // This inserts (a, b) = (3,7), (1,9), (2,8), (1,9), since b = 10 - a. The two a = 1 documents
  // are therefore identical in both fields.
  for (int a : {3, 1, 2, 1}) {
    const std::string doc = R"({"a": )" + std::to_string(a) + R"(, "b": )" + std::to_string(10 - a) + "}";
    EXPECT_TRUE(raw(R"({"cmd": "insert", "collection": "c", "doc": )" + doc + "}").starts_with(
        R"(ok {"ok":true,"data":{"id":)"));
  }
  // All four are counted; with the query {"a": 1}, two are.
  EXPECT_EQ(raw(R"({"cmd": "count", "collection": "c"})"), R"(ok {"ok":true,"data":{"count":4}})");
  EXPECT_EQ(raw(R"({"cmd": "count", "collection": "c", "query": {"a": 1}})"),
            R"(ok {"ok":true,"data":{"count":2}})");
  // Returns the "a" of each document in "data", or {-1} when the command fails or yields no value.
  auto values_of = [&](const std::string& command) {
    auto r = test::run(state_, "execute_raw_command", R"({"command": )" + command + "}");
    std::vector<std::int64_t> out;
    if (!r || !*r) return std::vector<std::int64_t>{-1};
    for (const Json& d : (*r)->get("data")->as_array()) out.push_back(*d.get_i64("a"));
    return out;
  };
  // Sort by a descending, then b ascending; skip and limit.
  EXPECT_EQ(values_of(R"({"cmd": "find", "collection": "c", "sort": {"a": -1, "b": 1}})"),
            (std::vector<std::int64_t>{3, 2, 1, 1}));
  // Ascending order is 1,1,2,3; skipping one and taking two leaves 1,2.
  EXPECT_EQ(values_of(R"({"cmd": "find", "collection": "c", "sort": {"a": 1}, "skip": 1, "limit": 2})"),
            (std::vector<std::int64_t>{1, 2}));
  // A negative skip and a limit written as text are ignored.
  EXPECT_EQ(values_of(R"({"cmd": "find", "collection": "c", "sort": {"a": 1}, "skip": -5, "limit": "1"})").size(),
            4u);
  // With no match, find_one answers with null data rather than an error.
  EXPECT_EQ(raw(R"({"cmd": "find_one", "collection": "c", "query": {"a": 99}})"), R"(ok {"ok":true,"data":null})");
  // The a = 3 document carries b = 7, as inserted above.
  const std::string one = raw(R"({"cmd": "find_one", "collection": "c", "query": {"a": 3}})");
  EXPECT_TRUE(one.starts_with(R"(ok {"ok":true,"data":{)") && one.find(R"("a":3,"b":7)") != std::string::npos)
      << one;
  // "db" is never read: the one data directory answers.
  EXPECT_EQ(raw(R"({"cmd": "list_collections", "db": "other"})"), R"(ok {"ok":true,"data":["c"]})");

  // Both a = 1 documents match, so two are modified.
  EXPECT_EQ(raw(R"({"cmd": "update", "collection": "c", "query": {"a": 1}, "update": {"$set": {"b": 0}}})"),
            R"(ok {"ok":true,"data":{"modified":2}})");
  // Deleting those two leaves a = 3 and a = 2, which is why the aggregation below counts 2.
  EXPECT_EQ(raw(R"({"cmd": "delete", "collection": "c", "query": {"a": 1}})"), R"(ok {"ok":true,"data":{"deleted":2}})");
  EXPECT_EQ(raw(R"({"cmd": "aggregate", "collection": "c", "pipeline": [{"$count": "n"}]})"),
            R"(ok {"ok":true,"data":[{"n":2}]})");
}

// The console and the interface's document commands answer alike: each step
// runs a document command on collection "d" and the console's command on "k",
// and the console's data is the command's result (a count under "count"), or
// both fail alike.
TEST_F(EmbeddedStore, InterpreterAnswersAsTheDocumentCommands) {
  // One step of the comparison: a document command with its arguments and the equivalent console
  // command.
  struct Step {
    std::string_view command;
    std::string_view args;     // "$c" stands for the collection
    std::string_view console;  // likewise
    bool count = false;        // the console's data is {"count": <result>}
  };
  // The steps include failing inputs (an array as the document, an unknown update operator), so
  // the error paths are compared too.
  const Step steps[] = {
      {"insert_document", R"({"collection": "$c", "doc": {"a": 2}})",
       R"({"cmd": "insert", "collection": "$c", "doc": {"a": 2}})"},
      {"insert_document", R"({"collection": "$c", "doc": {"a": 1, "b": 5}})",
       R"({"cmd": "insert", "collection": "$c", "doc": {"a": 1, "b": 5}})"},
      {"insert_document", R"({"collection": "$c", "doc": [1]})",
       R"({"cmd": "insert", "collection": "$c", "doc": [1]})"},
      {"find_documents", R"({"params": {"collection": "$c", "sort": {"a": 1}, "skip": 1}})",
       R"({"cmd": "find", "collection": "$c", "sort": {"a": 1}, "skip": 1})"},
      {"count_documents", R"({"collection": "$c", "query": {"a": 1}})",
       R"({"cmd": "count", "collection": "$c", "query": {"a": 1}})", true},
      {"update_documents", R"({"collection": "$c", "query": {"a": 1}, "update": {"$inc": {"b": 1}}})",
       R"({"cmd": "update", "collection": "$c", "query": {"a": 1}, "update": {"$inc": {"b": 1}}})"},
      {"update_documents", R"({"collection": "$c", "query": {}, "update": {"$bogus": {}}})",
       R"({"cmd": "update", "collection": "$c", "query": {}, "update": {"$bogus": {}}})"},
      {"find_documents", R"({"params": {"collection": "$c", "query": {"b": {"$gt": 5}}}})",
       R"({"cmd": "find", "collection": "$c", "query": {"b": {"$gt": 5}}})"},
      {"delete_documents", R"({"collection": "$c", "query": {"a": 2}})",
       R"({"cmd": "delete", "collection": "$c", "query": {"a": 2}})"},
      {"run_aggregation", R"({"collection": "$c", "pipeline": [{"$count": "n"}]})",
       R"({"cmd": "aggregate", "collection": "$c", "pipeline": [{"$count": "n"}]})"},
  };
  // Each template holds "$c" exactly once, and only the first occurrence is replaced.
  auto in = [](std::string_view text, std::string_view collection) {
    std::string out(text);
    out.replace(out.find("$c"), 2, collection);
    return out;
  };
  // The direct command works on "d" and the console on "k", so each collection goes through the
  // same history of steps.
  for (const Step& step : steps) {
    const std::string direct = run(step.command, in(step.args, "d"));
    const std::string console = run("execute_raw_command", R"({"command": )" + in(step.console, "k") + "}");
    // Dropping "ok " leaves the direct result's JSON; when the direct command failed, this value
    // is not used.
    std::string data = direct.substr(3);
    if (step.count) data = R"({"count":)" + data + "}";
    // A success is expected wrapped as {"ok":true,"data":...}; an error is expected word for word.
    const std::string expected = direct.starts_with("ok ") ? R"(ok {"ok":true,"data":)" + data + "}" : direct;
    EXPECT_EQ(console, expected) << step.console;
  }
}

// ---- SQL and transactions ------------------------------------------------------------

TEST_F(EmbeddedStore, SqlIsRefusedAndTransactionsNeedOneOpen) {
  // SQL is refused on the embedded backend whatever the statement.
  EXPECT_EQ(run("run_sql", R"({"sql": "SELECT 1"})"),
            "error SQL runs on a server's SQL engine — connect to a Remote Server (with HALDEN_SQL "
            "enabled) to use the SQL editor.");
  // Commit and rollback both need an open transaction.
  EXPECT_EQ(run("commit_transaction"), "error no active transaction");
  EXPECT_EQ(run("rollback_transaction"), "error no active transaction");
  const std::string begun = run("begin_transaction");
  EXPECT_TRUE(begun.starts_with(R"(ok {"tx_id":)")) << begun;
  // Only one transaction can be open at a time.
  EXPECT_EQ(run("begin_transaction"), "error transaction already active");
  // An insert inside a transaction is only buffered: the count that follows still sees 0.
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "insert", "collection": "t", "doc": {"a": 1}}})"),
            R"(ok {"ok":true,"data":"buffered"})");
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "count", "collection": "t"}})"),
            R"(ok {"ok":true,"data":{"count":0}})");
  // Rollback discards the buffered insert and ends the transaction, so the rollback at the end of
  // this block fails.
  EXPECT_EQ(run("rollback_transaction"), R"(ok "rolled back")");
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "count", "collection": "t"}})"),
            R"(ok {"ok":true,"data":{"count":0}})");
  EXPECT_EQ(run("rollback_transaction"), "error no active transaction");

  // A committed transaction stores its inserts; the id is forgotten after the
  // commit, whatever its outcome.
  ASSERT_TRUE(run("begin_transaction").starts_with(R"(ok {"tx_id":)"));
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "insert", "collection": "t", "doc": {"a": 2}}})"),
            R"(ok {"ok":true,"data":"buffered"})");
  // After the commit the buffered insert is visible: the count is 1.
  EXPECT_EQ(run("commit_transaction"), R"(ok "committed")");
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "count", "collection": "t"}})"),
            R"(ok {"ok":true,"data":{"count":1}})");
  ASSERT_TRUE(run("begin_transaction").starts_with(R"(ok {"tx_id":)"));
  // An invalid document is accepted while buffered and fails only at commit time.
  EXPECT_EQ(run("execute_raw_command", R"({"command": {"cmd": "insert", "collection": "t", "doc": [1]}})"),
            R"(ok {"ok":true,"data":"buffered"})");
  EXPECT_EQ(run("commit_transaction"), "error document must be a JSON object");
  // The failed commit still closed the transaction.
  EXPECT_EQ(run("commit_transaction"), "error no active transaction");
}

// With a default `AppState` and no backend set, every listed command answers "not connected". This
// includes run_sql and a put with invalid base64, so the connection is checked before the payload.
TEST(NotConnected, ObjectIndexRawSqlAndTransactionCommands) {
  AppState state;
  for (auto [name, payload] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"list_buckets", "{}"},
           {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "!!"})"},
           {"search_objects", R"({"query": "q"})"},
           {"list_indexes", R"({"collection": "c"})"},
           {"create_text_index", R"({"collection": "c", "fields": []})"},
           {"execute_raw_command", R"({"command": {"cmd": "ping"}})"},
           {"run_sql", R"({"sql": "SELECT 1"})"},
           {"begin_transaction", "{}"},
           {"commit_transaction", "{}"},
       }) {
    EXPECT_EQ(outcome(state, name, payload), "error not connected") << name;
  }
}

}  // namespace
}  // namespace halden::app
