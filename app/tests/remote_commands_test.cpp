// Every database command in remote mode, through the command handler, against
// the fake remote server over a real socket: the request bytes, the readings
// of the replies and their error texts.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "fake_remote_server.h"

namespace halden::app {
namespace {

using test::FakeRemoteServer;
using test::outcome;

// A connection to a server that answers every request with `reply`.
struct OneReply {
  // Owned by the struct, so each OneReply has its own server on its own port; the port feeds both
  // the connect arguments and the expected status detail.
  std::unique_ptr<FakeRemoteServer> server;
  // The command handler's state; after the constructor's connect it is in remote mode, and every
  // later outcome call on it goes through the socket to this server.
  AppState state;

  // Builds a script whose only rule has no "match", so every request gets the same reply, then
  // connects and checks the status text. EXPECT rather than ASSERT is used, so a failed connect is
  // reported but the constructor still returns.
  explicit OneReply(std::string_view reply) {
    // The reply text is pasted into the script as it stands, so it must itself be valid JSON. For
    // example, the reply 7 gives {"rules": [{"reply": 7}]}, which the execute_raw_command case
    // relies on.
    server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": )" + std::string(reply) + "}]}");
    EXPECT_EQ(outcome(state, "connect_remote", connect_args()),
              "ok " + std::string(R"({"connected":true,"mode":"client","detail":"127.0.0.1:)") +
                  std::to_string(server->port()) + "\"}");
  }
  std::string connect_args() const {
    return R"({"host": "127.0.0.1", "port": )" + std::to_string(server->port()) + "}";
  }
};

// One command run against a fresh one-reply server: what is sent, what comes back and what the
// handler makes of it.
struct Case {
  std::string_view command;
  // The command's argument object as JSON text, handed to outcome unchanged.
  std::string_view payload;
  std::string_view reply;    // what the server answers
  // Compared byte for byte, so key order, the omission of empty members and the compact spacing
  // all matter.
  std::string_view request;  // the exact bytes the server must receive
  std::string_view outcome;  // "ok <JSON>" or "error <text>"
};

// Each case gets a new OneReply, so no connection, state or request log carries over from one case
// to the next. The streamed command, payload and reply name the failing case in the test output.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    OneReply remote(c.reply);
    EXPECT_EQ(outcome(remote.state, c.command, c.payload), c.outcome)
        << c.command << " " << c.payload << " <- " << c.reply;
    // Read only after outcome has returned, by which time the one request of the exchange has been
    // logged.
    const auto sent = remote.server->payloads();
    // ASSERT returns from run_cases at the first case with the wrong count, so later cases are
    // skipped and sent[0] is never read from an empty log.
    ASSERT_EQ(sent.size(), 1u) << c.command << " " << c.payload;
    EXPECT_EQ(sent[0], c.request) << c.command << " " << c.payload;
  }
}

// Reading replies: list commands accept only "data" of the expected shape and ignore "ok", so even
// a refusal with an error text becomes "invalid response". Create and drop return "data" when it
// is a string, otherwise a fixed text. A refusal passes its "error" through, even when it is
// empty. An "ok" that is not a boolean gives "unknown error".
TEST(RemoteCommands, DatabasesAndCollections) {
  // Request side: an empty or null "db" is left out, "name" is sent as "collection" for collection
  // commands, and compaction is sent as "compact".
  run_cases({
      {"list_databases", "{}", R"({"ok": true, "data": ["a", "b"]})", R"({"cmd":"list_databases"})",
       R"(ok ["a","b"])"},
      // Unchecked: "ok" is not looked at, the shape of "data" is.
      {"list_databases", "{}", R"({"data": ["a"]})", R"({"cmd":"list_databases"})", R"(ok ["a"])"},
      {"list_databases", "{}", R"({"ok": false, "error": "boom"})", R"({"cmd":"list_databases"})",
       "error invalid response"},
      {"create_database", R"({"name": "d"})", R"({"ok": true})", R"({"cmd":"create_database","name":"d"})",
       R"(ok "ok")"},
      {"create_database", R"({"name": "d"})", R"({"ok": true, "data": ""})",
       R"({"cmd":"create_database","name":"d"})", R"(ok "")"},
      {"drop_database", R"({"name": "d"})", R"({"ok": true, "data": "dropped d"})",
       R"({"cmd":"drop_database","name":"d"})", R"(ok "dropped d")"},
      {"drop_database", R"({"name": "d"})", R"({"ok": false, "error": "no such database"})",
       R"({"cmd":"drop_database","name":"d"})", "error no such database"},
      {"list_collections", R"({"db": ""})", R"({"ok": true, "data": ["c"]})", R"({"cmd":"list_collections"})",
       R"(ok ["c"])"},
      {"list_collections", R"({"db": "sales"})", R"({"data": ["c", 1]})",
       R"({"cmd":"list_collections","db":"sales"})", "error invalid response"},
      {"list_collections", "{}", R"({"ok": false, "error": "denied"})", R"({"cmd":"list_collections"})",
       "error invalid response"},
      {"create_collection", R"({"name": "c", "db": "sales"})", R"({"ok": true, "data": 1})",
       R"({"cmd":"create_collection","collection":"c","db":"sales"})", R"(ok "collection created")"},
      {"create_collection", R"({"name": "c"})", R"({"ok": false, "error": ""})",
       R"({"cmd":"create_collection","collection":"c"})", "error "},
      {"create_collection", R"({"name": "c"})", R"({"ok": 1})", R"({"cmd":"create_collection","collection":"c"})",
       "error unknown error"},
      {"drop_collection", R"({"name": "c", "db": null})", R"({"ok": true})",
       R"({"cmd":"drop_collection","collection":"c"})", R"(ok "collection dropped")"},
      // Compaction never carries "db".
      {"compact_collection", R"({"name": "c", "db": "sales"})", R"({"ok": true})",
       R"({"cmd":"compact","collection":"c"})", "ok null"},
      {"compact_collection", R"({"name": "c"})", R"({"ok": true, "data": {"old_size": 9}})",
       R"({"cmd":"compact","collection":"c"})", R"(ok {"old_size":9})"},
  });
}

// A find object's members come out as collection, query, sort, skip, limit, db whatever their
// input order. An array is read by position: ["c", null, {"a":-1}, null, 5] gives a query of {}
// from null, a sort, no skip and a limit of 5. Non-array data reads as []. A string "true" is not
// a success.
TEST(RemoteCommands, Documents) {
  // Nulls differ by command: insert sends "doc":null and delete sends "query":null as given, while
  // count replaces a missing or null query with {}. A count must be a non-negative integer up to
  // 18446744073709551615; 5.0 and -1 are refused.
  run_cases({
      {"find_documents", R"({"params": {"collection": "c"}})", R"({"ok": true, "data": [{"_id": 1}]})",
       R"({"cmd":"find","collection":"c","query":{}})", R"(ok [{"_id":1}])"},
      // Keys in the request's own order, values unchanged (number texts kept),
      // the sort value sent as given.
      {"find_documents",
       R"({"params": {"limit": 10, "sort": ["a"], "skip": 0, "query": {"a": 1.50}, "collection": "c"}, "db": "s"})",
       R"({"ok": true, "data": []})",
       R"({"cmd":"find","collection":"c","query":{"a":1.50},"sort":["a"],"skip":0,"limit":10,"db":"s"})",
       "ok []"},
      {"find_documents", R"({"params": ["c", null, {"a": -1}, null, 5], "db": ""})", R"({"ok": true})",
       R"({"cmd":"find","collection":"c","query":{},"sort":{"a":-1},"limit":5})", "ok []"},
      {"find_documents", R"({"params": {"collection": "c"}})", R"({"ok": true, "data": {"a": 1}})",
       R"({"cmd":"find","collection":"c","query":{}})", "ok []"},
      {"find_documents", R"({"params": {"collection": "c"}})", R"({"ok": false})",
       R"({"cmd":"find","collection":"c","query":{}})", "error unknown error"},
      {"find_documents", R"({"params": {"collection": "c"}})", R"({"ok": "true", "data": []})",
       R"({"cmd":"find","collection":"c","query":{}})", "error unknown error"},
      {"insert_document", R"({"collection": "c", "doc": {"b": 2, "a": 1}, "db": "s"})",
       R"({"ok": true, "data": {"id": 3}})", R"({"cmd":"insert","collection":"c","doc":{"b":2,"a":1},"db":"s"})",
       R"(ok {"id":3})"},
      {"insert_document", R"({"collection": "c", "doc": null})", R"({"ok": true})",
       R"({"cmd":"insert","collection":"c","doc":null})", "ok null"},
      {"update_documents", R"({"collection": "c", "query": {"a": 1}, "update": {"$set": {"b": 2}}})",
       R"({"ok": true, "data": {"modified": 1}})",
       R"({"cmd":"update","collection":"c","query":{"a":1},"update":{"$set":{"b":2}}})",
       R"(ok {"modified":1})"},
      {"delete_documents", R"({"collection": "c", "query": null, "db": "s"})",
       R"({"ok": false, "error": "bad query"})", R"({"cmd":"delete","collection":"c","query":null,"db":"s"})",
       "error bad query"},
      {"count_documents", R"({"collection": "c", "query": null})", R"({"ok": true, "data": {"count": 7}})",
       R"({"cmd":"count","collection":"c","query":{}})", "ok 7"},
      {"count_documents", R"({"collection": "c", "query": {"a": 1}, "db": "s"})",
       R"({"data": {"count": 18446744073709551615}})",
       R"({"cmd":"count","collection":"c","query":{"a":1},"db":"s"})", "ok 18446744073709551615"},
      // Only a readable count answers; a refusing reply too is "invalid response".
      {"count_documents", R"({"collection": "c"})", R"({"ok": false, "error": "boom"})",
       R"({"cmd":"count","collection":"c","query":{}})", "error invalid response"},
      {"count_documents", R"({"collection": "c"})", R"({"ok": true, "data": {"count": 5.0}})",
       R"({"cmd":"count","collection":"c","query":{}})", "error invalid response"},
      {"count_documents", R"({"collection": "c"})", R"({"ok": true, "data": {"count": -1}})",
       R"({"cmd":"count","collection":"c","query":{}})", "error invalid response"},
      {"run_aggregation", R"({"collection": "c", "pipeline": [{"$limit": 1}], "db": "s"})",
       R"({"ok": true, "data": [{"n": 1}]})",
       R"({"cmd":"aggregate","collection":"c","pipeline":[{"$limit":1}],"db":"s"})", R"(ok [{"n":1}])"},
  });
}

// A refused list_buckets is "invalid response", like the other lists. list_objects reads non-array
// data as []. put_object renames dataB64 to data. A missing contentType becomes
// "application/octet-stream" and missing metadata becomes {}, while an empty contentType is kept.
TEST(RemoteCommands, Objects) {
  // delete_object ignores whatever data comes back and answers its fixed text. search_objects
  // sends a limit of 10 when none is given, placed before "bucket".
  run_cases({
      {"list_buckets", "{}", R"({"data": ["a", "b"]})", R"({"cmd":"list_buckets"})", R"(ok ["a","b"])"},
      {"list_buckets", "{}", R"({"ok": false, "error": "x"})", R"({"cmd":"list_buckets"})",
       "error invalid response"},
      {"create_bucket", R"({"name": "b"})", R"({"ok": true})", R"({"cmd":"create_bucket","bucket":"b"})",
       R"(ok "bucket created")"},
      {"delete_bucket", R"({"name": "b"})", R"({"ok": false, "error": "bucket not found: b"})",
       R"({"cmd":"delete_bucket","bucket":"b"})", "error bucket not found: b"},
      {"list_objects", R"({"bucket": "b"})", R"({"ok": true, "data": [{"key": "k"}]})",
       R"({"cmd":"list_objects","bucket":"b"})", R"(ok [{"key":"k"}])"},
      {"list_objects", R"({"bucket": "b", "prefix": "", "limit": 0})", R"({"ok": true, "data": 3})",
       R"({"cmd":"list_objects","bucket":"b","prefix":"","limit":0})", "ok []"},
      // The data is sent as received, neither decoded nor checked.
      {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "aGVs!G8="})", R"({"ok": true, "data": {"size": 5}})",
       R"({"cmd":"put_object","bucket":"b","key":"k","data":"aGVs!G8=","content_type":"application/octet-stream","metadata":{}})",
       R"(ok {"size":5})"},
      {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "", "contentType": "", "metadata": {"a": "1"}})",
       R"({"ok": true})",
       R"({"cmd":"put_object","bucket":"b","key":"k","data":"","content_type":"","metadata":{"a":"1"}})",
       "ok null"},
      {"get_object", R"({"bucket": "b", "key": "k"})", R"({"ok": true, "data": {"content": ""}})",
       R"({"cmd":"get_object","bucket":"b","key":"k"})", R"(ok {"content":""})"},
      {"delete_object", R"({"bucket": "b", "key": "k"})", R"({"ok": true, "data": {"whatever": 1}})",
       R"({"cmd":"delete_object","bucket":"b","key":"k"})", R"(ok "object deleted")"},
      {"search_objects", R"({"query": "q"})", R"({"ok": true, "data": [{"score": 1.5}]})",
       R"({"cmd":"search","query":"q","limit":10})", R"(ok [{"score":1.5}])"},
      {"search_objects", R"({"query": "q", "bucket": "b", "limit": 3})", R"({"ok": false, "error": "e"})",
       R"({"cmd":"search","query":"q","limit":3,"bucket":"b"})", "error e"},
  });
}

// A missing "data" in list_indexes reads as [], but an explicit null is returned as null. A
// composite index answers with data.index only when it is a string; 7 falls back to the fixed
// text. A non-string error or a non-boolean "ok" gives "unknown error".
TEST(RemoteCommands, Indexes) {
  run_cases({
      {"list_indexes", R"({"collection": "c"})", R"({"ok": true})", R"({"cmd":"list_indexes","collection":"c"})",
       "ok []"},
      {"list_indexes", R"({"collection": "c"})", R"({"ok": true, "data": null})",
       R"({"cmd":"list_indexes","collection":"c"})", "ok null"},
      {"list_indexes", R"({"collection": "c"})", R"({"ok": false})", R"({"cmd":"list_indexes","collection":"c"})",
       "error unknown error"},
      {"create_index", R"({"collection": "c", "field": "a.b"})", R"({"ok": true})",
       R"({"cmd":"create_index","collection":"c","field":"a.b"})", R"(ok "index created")"},
      {"create_unique_index", R"({"collection": "c", "field": "a"})", R"({"ok": true})",
       R"({"cmd":"create_unique_index","collection":"c","field":"a"})", R"(ok "unique index created")"},
      {"create_composite_index", R"({"collection": "c", "fields": ["a", "b"]})",
       R"({"ok": true, "data": {"index": "a_b"}})",
       R"({"cmd":"create_composite_index","collection":"c","fields":["a","b"]})", R"(ok "a_b")"},
      {"create_composite_index", R"({"collection": "c", "fields": ["a"]})", R"({"ok": true, "data": {"index": 7}})",
       R"({"cmd":"create_composite_index","collection":"c","fields":["a"]})", R"(ok "composite index created")"},
      {"create_text_index", R"({"collection": "c", "fields": ["title", "body"]})", R"({"ok": true})",
       R"({"cmd":"create_text_index","collection":"c","fields":["title","body"]})", R"(ok "text index created")"},
      {"drop_index", R"({"collection": "c", "index": "a_b"})", R"({"ok": true})",
       R"({"cmd":"drop_index","collection":"c","index":"a_b"})", R"(ok "index dropped")"},
      {"drop_index", R"({"collection": "c", "index": "i"})", R"({"ok": false, "error": 42})",
       R"({"cmd":"drop_index","collection":"c","index":"i"})", "error unknown error"},
      {"drop_index", R"({"collection": "c", "index": "i"})", R"({"ok": "true"})",
       R"({"cmd":"drop_index","collection":"c","index":"i"})", "error unknown error"},
  });
}

// The raw command's value is the whole request, without its own "cmd" being added. Its reply comes
// back whole under "ok", even a refusal or a bare 7. run_sql puts "engine" and "cmd" first, drops
// an empty db and a null params, and also returns the whole reply, so a syntax error is still
// "ok".
TEST(RemoteCommands, RawSqlAndTransactions) {
  // begin_transaction returns data or null; commit and rollback answer fixed texts on success and
  // pass a refusal's error through.
  run_cases({
      // The user's value exactly as written, only compacted; the whole reply back.
      {"execute_raw_command", R"({"command": {"z": 1, "cmd": "ping", "n": 1.50, "db": "x"}})",
       R"({"ok": false, "error": "nope"})", R"({"z":1,"cmd":"ping","n":1.50,"db":"x"})",
       R"(ok {"ok":false,"error":"nope"})"},
      {"execute_raw_command", R"({"command": [1, 2]})", "7", "[1,2]", "ok 7"},
      {"run_sql", R"({"sql": "SELECT 1", "db": ""})", R"({"ok": true, "data": [{"columns": ["1"]}]})",
       R"({"engine":"sql","cmd":"sql","sql":"SELECT 1"})", R"(ok {"ok":true,"data":[{"columns":["1"]}]})"},
      {"run_sql", R"({"sql": "SELECT ?", "params": [1, "x"], "db": "sales"})",
       R"({"ok": false, "error": "syntax error"})",
       R"({"engine":"sql","cmd":"sql","sql":"SELECT ?","params":[1,"x"],"db":"sales"})",
       R"(ok {"ok":false,"error":"syntax error"})"},
      {"run_sql", R"({"sql": "S", "params": null})", "{}", R"({"engine":"sql","cmd":"sql","sql":"S"})", "ok {}"},
      {"begin_transaction", "{}", R"({"ok": true})", R"({"cmd":"begin_tx"})", "ok null"},
      {"begin_transaction", "{}", R"({"ok": true, "data": {"tx_id": 9}})", R"({"cmd":"begin_tx"})",
       R"(ok {"tx_id":9})"},
      {"commit_transaction", "{}", R"({"ok": true})", R"({"cmd":"commit_tx"})", R"(ok "committed")"},
      {"commit_transaction", "{}", R"({"ok": false, "error": "no active transaction"})", R"({"cmd":"commit_tx"})",
       "error no active transaction"},
      {"rollback_transaction", "{}", R"({"ok": true})", R"({"cmd":"rollback_tx"})", R"(ok "rolled back")"},
  });
}

// Rules pick replies by the request's members, so each collection's count gets its own answer.
TEST(RemoteCommands, DashboardCountsEachListedCollection) {
  // The reply for "c" has no "ok" but a readable count, and it is counted; "b" is refused.
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "list_collections"}, "reply": {"ok": true, "data": ["a", "b", "c"]}},
      {"match": {"cmd": "count", "collection": "a"}, "reply": {"ok": true, "data": {"count": 3}}},
      {"match": {"cmd": "count", "collection": "b"}, "reply": {"ok": false, "error": "gone"}},
      {"match": {"cmd": "count", "collection": "c"}, "reply": {"data": {"count": 4}}}]})");
  // A fresh state, so the dashboard's requests are the only ones after the connect.
  AppState state;
  // The connect result is not checked here; a failure would show up in the expectations that
  // follow.
  outcome(state, "connect_remote", R"({"host": "127.0.0.1", "port": )" + std::to_string(server->port()) + "}");
  // A refused count gives doc_count 0 plus count_error carrying the server's text, rather than
  // failing the whole command. total_docs is 3 + 0 + 4 = 7, and storage stays 0 in remote mode
  // here.
  EXPECT_EQ(outcome(state, "get_dashboard_stats"),
            R"(ok {"collections":[{"name":"a","doc_count":3,"storage_bytes":0},)"
            R"({"name":"b","doc_count":0,"storage_bytes":0,"count_error":"gone"},)"
            R"({"name":"c","doc_count":4,"storage_bytes":0}],)"
            R"("total_docs":7,"total_storage_bytes":0})");
  // The whole log is compared: one list, then one count per listed name in list order, each with
  // "query":{}, and nothing else.
  EXPECT_EQ(server->payloads(), (std::vector<std::string>{
                                    R"({"cmd":"list_collections"})",
                                    R"({"cmd":"count","collection":"a","query":{}})",
                                    R"({"cmd":"count","collection":"b","query":{}})",
                                    R"({"cmd":"count","collection":"c","query":{}})",
                                }));
}

// A refused collection list still answers "ok", with no collections and zero totals, instead of an
// error.
TEST(RemoteCommands, DashboardOfAnUnreadableListIsEmpty) {
  OneReply remote(R"({"ok": false, "error": "denied"})");
  EXPECT_EQ(outcome(remote.state, "get_dashboard_stats"),
            R"(ok {"collections":[],"total_docs":0,"total_storage_bytes":0})");
}

// The sample script of app/tests/fake_server/scripts answers every request
// the application sends, and the catalogue statements of the SQL views.
TEST(RemoteCommands, SampleScriptAnswersTheWholeCatalogue) {
  // HALDEN_FAKE_SERVER_SCRIPTS is a directory path supplied by the build.
  std::ifstream in(std::string(HALDEN_FAKE_SERVER_SCRIPTS) + "/catalogue.json");
  // Reads the whole file into one string; {} is the end-of-stream iterator.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto server = FakeRemoteServer::start_or_die(text);
  AppState state;
  // This connect logs in, so the script must answer the login steps too. Only the "ok " prefix is
  // checked, since the status detail carries the user and port.
  ASSERT_TRUE(outcome(state, "connect_remote",
                      R"({"host": "127.0.0.1", "username": "ann", "password": "secret", "port": )" +
                          std::to_string(server->port()) + "}")
                  .starts_with("ok "));
  // One call per command, plus the catalogue statements with quoted names and a multi-line CREATE
  // TABLE. They run in this order on one connection, so a create comes before its drop and a begin
  // before the commit and rollback.
  const std::vector<std::pair<std::string_view, std::string_view>> calls = {
      {"list_databases", "{}"},
      {"create_database", R"({"name": "d"})"},
      {"drop_database", R"({"name": "d"})"},
      {"get_dashboard_stats", "{}"},
      {"list_collections", R"({"db": "shop"})"},
      {"create_collection", R"({"name": "c"})"},
      {"drop_collection", R"({"name": "c"})"},
      {"compact_collection", R"({"name": "c"})"},
      {"find_documents", R"({"params": {"collection": "customers"}})"},
      {"insert_document", R"({"collection": "c", "doc": {}})"},
      {"update_documents", R"({"collection": "c", "query": {}, "update": {"$set": {"a": 1}}})"},
      {"delete_documents", R"({"collection": "c", "query": {}})"},
      {"count_documents", R"({"collection": "customers"})"},
      {"run_aggregation", R"({"collection": "c", "pipeline": []})"},
      {"list_buckets", "{}"},
      {"create_bucket", R"({"name": "b"})"},
      {"delete_bucket", R"({"name": "b"})"},
      {"list_objects", R"({"bucket": "files"})"},
      {"put_object", R"({"bucket": "files", "key": "hello.txt", "dataB64": "aGVsbG8="})"},
      {"get_object", R"({"bucket": "files", "key": "hello.txt"})"},
      {"delete_object", R"({"bucket": "files", "key": "hello.txt"})"},
      {"search_objects", R"({"query": "hello"})"},
      {"list_indexes", R"({"collection": "c"})"},
      {"create_index", R"({"collection": "c", "field": "a"})"},
      {"create_unique_index", R"({"collection": "c", "field": "a"})"},
      {"create_composite_index", R"({"collection": "c", "fields": ["city", "name"]})"},
      {"create_text_index", R"({"collection": "c", "fields": ["a"]})"},
      {"drop_index", R"({"collection": "c", "index": "a"})"},
      {"execute_raw_command", R"({"command": {"cmd": "ping"}})"},
      {"run_sql", R"({"sql": "SHOW TABLES", "db": "shop"})"},
      {"run_sql", R"({"sql": "SHOW PROCEDURES", "db": "shop"})"},
      {"run_sql", R"({"sql": "DESCRIBE \"customers\"", "db": "shop"})"},
      {"run_sql", R"({"sql": "SHOW INDEXES FROM \"customers\"", "db": "shop"})"},
      {"run_sql", R"({"sql": "CREATE TABLE t (\n  id INT PRIMARY KEY\n);"})"},
      {"begin_transaction", "{}"},
      {"commit_transaction", "{}"},
      {"rollback_transaction", "{}"},
  };
  // All calls share state and socket, so any call that broke the connection would also affect the
  // ones after it.
  for (const auto& [name, payload] : calls) {
    const std::string o = outcome(state, name, payload);
    // Raw commands and SQL return the server's whole reply under "ok", so a reply that merely
    // mentions "unknown command" must also count as a failure.
    EXPECT_TRUE(o.starts_with("ok ") && o.find("unknown command") == std::string::npos) << name << " -> " << o;
  }
  // This run_sql has no "db", unlike the call in the list, and still gets the catalogue's table
  // list; the columns, types and rows are compared exactly.
  EXPECT_EQ(outcome(state, "run_sql", R"({"sql": "SHOW TABLES"})"),
            R"(ok {"ok":true,"data":[{"columns":["table","rows"],"types":["TEXT","INT"],)"
            R"("rows":[["customers",2],["orders",3]]}]})");
  // The catalogue statements as the SQL views send them, names quoted.
  EXPECT_EQ(outcome(state, "run_sql", R"({"sql": "SHOW INDEXES FROM \"customers\""})"),
            R"(ok {"ok":true,"data":[{"columns":["index","columns"],"rows":[["idx_customers_city","city"]]}]})");
}

}  // namespace
}  // namespace halden::app
