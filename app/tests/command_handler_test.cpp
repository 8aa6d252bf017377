// The command handler: its table of names and the argument readers, through
// the handler with JSON payloads.
#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "test_support.h"
#include "commands/commands.h"

namespace halden::app {
namespace {

using test::outcome;

// The outcome of a command whose arguments were read but that needs a connection the state does
// not have.
const std::string kNotConnected = "error not connected";

TEST(CommandTable, HoldsTheFiftyNamesOnce) {
  // The table must hold 50 names; comparing the size of a set built from them catches a name
  // listed twice.
  auto names = command_names();
  ASSERT_EQ(names.size(), 50u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 50u);
  for (std::string_view n : {"open_embedded", "get_connection_status", "find_documents",
                             "marrow_set_string", "write_file_base64", "rollback_transaction"}) {
    EXPECT_TRUE(unique.contains(n)) << n;
  }
}

TEST(CommandTable, EveryNameIsHandledAndNothingElse) {
  AppState state;
  for (std::string_view name : command_names()) {
    // Each listed name is found, even with an empty object as payload. has_value is also true for
    // an error reply, so only an unknown name fails here.
    EXPECT_TRUE(test::run(state, name).has_value()) << name;
  }
  // Exact, case-sensitive, no trimming, no prefixes.
  for (std::string_view name : {"Disconnect", "disconnect ", " disconnect", "disconnec",
                                "disconnectx", "", "dialog:open", "get_connection_status\n"}) {
    // Matching is exact: case, a space on either side, a trailing newline, a shortened name or an
    // extra letter each make the name unknown. The shell service dialog:open is not in this table
    // either.
    EXPECT_FALSE(test::run(state, name).has_value()) << name;
  }
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");
}

TEST(ConnectionCommands, StatusAndDisconnectWithoutAConnection) {
  AppState state;
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");
  EXPECT_EQ(outcome(state, "disconnect"), "ok null");
  // disconnect and get_connection_status ignore whatever keys the payload holds.
  EXPECT_EQ(outcome(state, "disconnect", R"({"extra": 1, "path": "/x"})"), "ok null");
  EXPECT_EQ(outcome(state, "get_connection_status", R"({"reason": "anything"})"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");
}

TEST(ConnectionCommands, StatusOfEachStateAndDisconnectDropsIt) {
  AppState state;
  state.backend.backend.set_remote({"db.example", 7070, std::string("ann"), std::string(""), {}});
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":true,"mode":"client","detail":"ann@db.example:7070"})");
  // An empty user name is stored as none.
  state.backend.backend.set_remote({"h", 1, std::string(""), std::nullopt, {}});
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":true,"mode":"client","detail":"h:1"})");
  // With no user name the detail falls back to host:port, here h:1.
  EXPECT_FALSE(state.backend.backend.remote()->username.has_value());

  // The embedded detail is the data directory exactly as given; a relative path stays relative.
  state.backend.backend.set_embedded({nullptr, "relative/dir", std::nullopt});
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":true,"mode":"embedded","detail":"relative/dir"})");
  // disconnect drops the embedded backend and answers null; status then reports disconnected with
  // an empty detail.
  EXPECT_EQ(outcome(state, "disconnect"), "ok null");
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");
}

// The commands of databases, collections, the dashboard and documents follow
// the backend access rule: without a connection they answer "not connected"
// once their arguments are read.
TEST(BackendAccess, DatabaseCommandsWithoutAConnection) {
  AppState state;
  // Each payload satisfies that command's readers, so its answer shows the connection check and
  // not an argument error. drop_collection's db and delete_documents' null query are accepted as
  // well.
  const std::vector<std::pair<std::string_view, std::string_view>> calls = {
      {"list_databases", "{}"},
      {"create_database", R"({"name": "d"})"},
      {"drop_database", R"({"name": "d"})"},
      {"get_dashboard_stats", "{}"},
      {"list_collections", "{}"},
      {"create_collection", R"({"name": "c"})"},
      {"drop_collection", R"({"name": "c", "db": "x"})"},
      {"compact_collection", R"({"name": "c"})"},
      {"find_documents", R"({"params": {"collection": "c"}})"},
      {"insert_document", R"({"collection": "c", "doc": {"a": 1}})"},
      {"update_documents", R"({"collection": "c", "query": {}, "update": {"$set": {"a": 1}}})"},
      {"delete_documents", R"({"collection": "c", "query": null})"},
      {"count_documents", R"({"collection": "c"})"},
      {"run_aggregation", R"({"collection": "c", "pipeline": []})"},
  };
  for (auto [name, payload] : calls) EXPECT_EQ(outcome(state, name, payload), kNotConnected) << name;
}

TEST(BackendAccess, EmbeddedDataDirectoryIsOneDatabase) {
  AppState state;
  state.backend.backend.set_embedded({nullptr, "/data", std::nullopt});
  // An embedded data directory counts as the single database named halden, and creating or
  // dropping a database, even that one, is refused.
  EXPECT_EQ(outcome(state, "list_databases"), R"(ok ["halden"])");
  EXPECT_EQ(outcome(state, "create_database", R"({"name": "sales"})"),
            "error multiple databases require a Remote Server connection");
  EXPECT_EQ(outcome(state, "drop_database", R"({"name": "halden"})"),
            "error multiple databases require a Remote Server connection");
}

// ---- argument errors ------------------------------------------------------------------

struct ArgCase {
  // Views into literals or into strings the test keeps alive, such as the owned vectors below.
  std::string_view command;
  std::string_view payload;
  // The exact error text, or "" when the arguments are read and the body runs.
  std::string_view error;
};

// A body that runs answers anything but an argument error (the commands run
// here have no connection, find no server or compiler, or an embedded open of
// the path fails).
bool body_ran(const std::string& o) {
  // Any outcome that is neither an unknown name nor a text starting with "error invalid argument "
  // counts as the body having run, whether the body then succeeded or failed.
  return o != "not found" && !o.starts_with("error invalid argument ");
}

void check(const std::vector<ArgCase>& cases) {
  for (const ArgCase& c : cases) {
    // A new state for each case, so an open or a connect that succeeds cannot change the cases
    // after it.
    AppState state;
    std::string o = outcome(state, c.command, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(body_ran(o)) << c.command << " " << c.payload << " -> " << o;
    } else {
      EXPECT_EQ(o, "error " + std::string(c.error)) << c.command << " " << c.payload;
    }
  }
}

TEST(ArgumentReaders, Port) {
  // Every expected message is this prefix followed by the reader's reason.
  constexpr std::string_view kCmd = "invalid argument `port` of command `connect_remote`: ";
  auto err = [&](std::string_view why) { return std::string(kCmd) + std::string(why); };
  // The messages are built as std::string and kept here because ArgCase holds string_views, which
  // must not point into temporaries that are gone before check runs.
  std::vector<std::string> owned = {
      err("invalid number 70000, expected an integer from 0 to 65535"),
      err("invalid number -1, expected an integer from 0 to 65535"),
      err("invalid number 8080.5, expected an integer from 0 to 65535"),
      err("invalid number 8080.0, expected an integer from 0 to 65535"),
      err("invalid number 8e3, expected an integer from 0 to 65535"),
      err("invalid number 65536, expected an integer from 0 to 65535"),
      err("invalid number -0, expected an integer from 0 to 65535"),
      err("found a string, expected an integer from 0 to 65535"),
      err("found null, expected an integer from 0 to 65535"),
      err("missing required key"),
  };
  // Only integers written without a fraction or an exponent, from 0 to 65535, are accepted.
  // 8080.0, 8e3 and -0 are refused although they equal integers, and the error quotes the number
  // as written. The bounds 0 and 65535 pass, and so do null user name and password. When host is
  // missing it is reported before the bad port, and marrow_connect reads its port the same way.
  check({
      {"connect_remote", R"({"host": "h", "port": 70000})", owned[0]},
      {"connect_remote", R"({"host": "h", "port": -1})", owned[1]},
      {"connect_remote", R"({"host": "h", "port": 8080.5})", owned[2]},
      {"connect_remote", R"({"host": "h", "port": 8080.0})", owned[3]},
      {"connect_remote", R"({"host": "h", "port": 8e3})", owned[4]},
      {"connect_remote", R"({"host": "h", "port": 65536})", owned[5]},
      {"connect_remote", R"({"host": "h", "port": -0})", owned[6]},
      {"connect_remote", R"({"host": "h", "port": "8080"})", owned[7]},
      {"connect_remote", R"({"host": "h", "port": null})", owned[8]},
      {"connect_remote", R"({"host": "h"})", owned[9]},
      {"connect_remote", R"({"host": "127.0.0.1", "port": 0})", ""},
      {"connect_remote", R"({"host": "127.0.0.1", "port": 65535, "username": null, "password": null})", ""},
      {"connect_remote", R"({"port": 70000})",
       "invalid argument `host` of command `connect_remote`: missing required key"},
      {"marrow_connect", R"({"host": "h", "port": 1e2})",
       "invalid argument `port` of command `marrow_connect`: invalid number 1e2, expected an "
       "integer from 0 to 65535"},
  });
}

TEST(ArgumentReaders, TextsAndOptionalTexts) {
  // Keys are case-sensitive, so Path is not path. A required text refuses null but accepts the
  // empty string, an optional text takes a string or null, and a required JSON value such as doc
  // accepts null because the key is present.
  check({
      {"open_embedded", "{}", "invalid argument `path` of command `open_embedded`: missing required key"},
      {"open_embedded", R"({"path": null})",
       "invalid argument `path` of command `open_embedded`: found null, expected a string"},
      {"open_embedded", R"({"Path": "/x"})",
       "invalid argument `path` of command `open_embedded`: missing required key"},
      {"open_embedded", R"({"path": ["/x"]})",
       "invalid argument `path` of command `open_embedded`: found an array, expected a string"},
      {"open_embedded", R"({"path": ""})", ""},
      {"connect_remote", R"({"host": "h", "port": 1, "username": 7})",
       "invalid argument `username` of command `connect_remote`: found a number, expected a "
       "string or null"},
      {"list_collections", R"({"db": ""})", ""},
      {"list_collections", R"({"db": null})", ""},
      {"list_collections", R"({"db": true})",
       "invalid argument `db` of command `list_collections`: found a boolean, expected a string or "
       "null"},
      // The first argument read fails first.
      {"insert_document", "{}",
       "invalid argument `collection` of command `insert_document`: missing required key"},
      {"insert_document", R"({"collection": "c"})",
       "invalid argument `doc` of command `insert_document`: missing required key"},
      {"insert_document", R"({"collection": "c", "doc": null})", ""},
      {"put_object", R"({"bucket": "b", "key": "k"})",
       "invalid argument `dataB64` of command `put_object`: missing required key"},
      {"gannet_compile", R"({"source": "x", "gannetPath": {}})",
       "invalid argument `gannetPath` of command `gannet_compile`: found an object, expected a "
       "string or null"},
      {"write_file_base64", R"({"path": "/p"})",
       "invalid argument `base64Data` of command `write_file_base64`: missing required key"},
  });
}

TEST(ArgumentReaders, JsonValues) {
  // A JSON value argument takes any JSON, even the number 5 as a raw command. delete_documents
  // requires its query key, though null is fine, while count_documents may leave it out. The
  // reader accepts a pipeline that is not an array.
  check({
      {"count_documents", R"({"collection": "c", "query": null})", ""},
      {"count_documents", R"({"collection": "c"})", ""},
      {"delete_documents", R"({"collection": "c", "query": null})", ""},
      {"delete_documents", R"({"collection": "c"})",
       "invalid argument `query` of command `delete_documents`: missing required key"},
      {"update_documents", R"({"collection": "c", "query": {}})",
       "invalid argument `update` of command `update_documents`: missing required key"},
      {"execute_raw_command", R"({"command": 5})", ""},
      {"execute_raw_command", "{}",
       "invalid argument `command` of command `execute_raw_command`: missing required key"},
      {"run_sql", R"({"sql": "select 1", "params": [1, "a"]})", ""},
      {"run_aggregation", R"({"collection": "c", "pipeline": "not an array"})", ""},
  });
}

TEST(ArgumentReaders, CountsListsAndMaps) {
  // Counts run from 0 to 18446744073709551615, the largest unsigned 64-bit value. One more, a
  // fraction, a negative number, an exponent or a string is refused. String lists report the index
  // of the first bad element, and string maps name the key whose value is wrong. Empty lists and
  // maps pass, but args given as null does not.
  check({
      {"list_objects", R"({"bucket": "b", "limit": 0})", ""},
      {"list_objects", R"({"bucket": "b", "limit": 18446744073709551615})", ""},
      {"list_objects", R"({"bucket": "b", "limit": null, "prefix": null})", ""},
      {"list_objects", R"({"bucket": "b", "limit": 10.5})",
       "invalid argument `limit` of command `list_objects`: invalid number 10.5, expected an "
       "integer from 0 to 18446744073709551615"},
      {"list_objects", R"({"bucket": "b", "limit": -1})",
       "invalid argument `limit` of command `list_objects`: invalid number -1, expected an "
       "integer from 0 to 18446744073709551615"},
      {"list_objects", R"({"bucket": "b", "limit": 1e2})",
       "invalid argument `limit` of command `list_objects`: invalid number 1e2, expected an "
       "integer from 0 to 18446744073709551615"},
      {"list_objects", R"({"bucket": "b", "limit": 18446744073709551616})",
       "invalid argument `limit` of command `list_objects`: invalid number 18446744073709551616, "
       "expected an integer from 0 to 18446744073709551615"},
      {"search_objects", R"({"query": "q", "limit": "5"})",
       "invalid argument `limit` of command `search_objects`: found a string, expected an "
       "integer from 0 to 18446744073709551615"},
      {"create_text_index", R"({"collection": "c", "fields": []})", ""},
      {"create_text_index", R"({"collection": "c", "fields": ["a", 1]})",
       "invalid argument `fields` of command `create_text_index`: element 1: found a number, "
       "expected a string"},
      {"create_composite_index", R"({"collection": "c", "fields": "a"})",
       "invalid argument `fields` of command `create_composite_index`: found a string, expected "
       "an array of strings"},
      {"marrow_exec", R"({"args": null})",
       "invalid argument `args` of command `marrow_exec`: found null, expected an array of "
       "strings"},
      {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "", "metadata": {}})", ""},
      {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "", "metadata": {"a": "1", "b": 2}})",
       "invalid argument `metadata` of command `put_object`: value of key \"b\": found a number, "
       "expected a string"},
      {"put_object", R"({"bucket": "b", "key": "k", "dataB64": "", "metadata": ["a"]})",
       "invalid argument `metadata` of command `put_object`: found an array, expected an object "
       "of strings or null"},
  });
}

TEST(ArgumentReaders, FindParameters) {
  // The common end of every count error below.
  constexpr std::string_view kCount = "expected an integer from 0 to 18446744073709551615";
  // In the object form the error names the failing field; in the array form it gives the element
  // index with the field's name in backquotes.
  std::vector<std::string> owned = {
      "invalid argument `params` of command `find_documents`: missing field `collection`",
      "invalid argument `params` of command `find_documents`: array of 1 elements, expected 5 "
      "(collection, query, sort, skip, limit)",
      "invalid argument `params` of command `find_documents`: array of 6 elements, expected 5 "
      "(collection, query, sort, skip, limit)",
      "invalid argument `params` of command `find_documents`: field `skip`: invalid number -1, " +
          std::string(kCount),
      "invalid argument `params` of command `find_documents`: field `limit`: invalid number 2.5, " +
          std::string(kCount),
      "invalid argument `params` of command `find_documents`: field `limit`: found a string, " +
          std::string(kCount),
      "invalid argument `params` of command `find_documents`: element 3 (`skip`): invalid number "
      "1e3, " + std::string(kCount),
      "invalid argument `params` of command `find_documents`: field `collection`: found a number, "
      "expected a string",
      "invalid argument `params` of command `find_documents`: found null, expected find parameters "
      "(an object or an array of 5 elements)",
      "invalid argument `params` of command `find_documents`: found a string, expected find "
      "parameters (an object or an array of 5 elements)",
      "invalid argument `params` of command `find_documents`: element 0 (`collection`): found null, "
      "expected a string",
      "invalid argument `params` of command `find_documents`: field `skip`: invalid number "
      "18446744073709551616, " + std::string(kCount),
  };
  // params is either an object, where collection is required, the other fields may be absent or
  // null and extra keys such as projection are allowed, or an array of exactly five elements in
  // the order collection, query, sort, skip, limit. ["c", null, null, null, null, 1] has five
  // readable elements and so fails on its length.
  check({
      {"find_documents", R"({"params": {"collection": "c"}})", ""},
      {"find_documents", R"({"params": {"collection": "c", "projection": {"a": 1}}})", ""},
      {"find_documents", R"({"params": {"query": null, "sort": [1], "collection": "c", "skip": 0, "limit": null}})", ""},
      {"find_documents", R"({"params": ["c", null, null, 0, 10]})", ""},
      {"find_documents", R"({"params": {"query": {}}})", owned[0]},
      {"find_documents", R"({"params": ["c"]})", owned[1]},
      {"find_documents", R"({"params": ["c", null, null, null, null, 1]})", owned[2]},
      {"find_documents", R"({"params": {"collection": "c", "skip": -1}})", owned[3]},
      {"find_documents", R"({"params": {"collection": "c", "limit": 2.5}})", owned[4]},
      {"find_documents", R"({"params": {"collection": "c", "limit": "10"}})", owned[5]},
      {"find_documents", R"({"params": ["c", {}, {}, 1e3, 1]})", owned[6]},
      // Entries are read in the object's order: the bad collection comes first.
      {"find_documents", R"({"params": {"collection": 1, "skip": -1}})", owned[7]},
      {"find_documents", R"({"params": null})", owned[8]},
      {"find_documents", R"({"params": "c"})", owned[9]},
      {"find_documents", R"({"params": [null, null, null, null, null]})", owned[10]},
      // A bad element among the first five is reported before the length.
      {"find_documents", R"({"params": [null, 1, 2, 3, 4, 5]})", owned[10]},
      {"find_documents", R"({"params": {"collection": "c", "skip": 18446744073709551616}})", owned[11]},
  });
}

// A payload that is not an object (the shell's raw byte payload): every keyed
// argument fails, commands without arguments run.
TEST(ArgumentReaders, PayloadThatIsNotAnObject) {
  AppState state;
  // Each non-object payload gives the same message for the first keyed argument. disconnect reads
  // nothing and still succeeds, and list_databases goes straight to the connection check.
  for (std::string_view payload : {"[]", "\"x\"", "null", "7"}) {
    EXPECT_EQ(outcome(state, "list_collections", payload),
              "error invalid argument `db` of command `list_collections`: the arguments are not a "
              "JSON object");
    EXPECT_EQ(outcome(state, "open_embedded", payload),
              "error invalid argument `path` of command `open_embedded`: the arguments are not a "
              "JSON object");
    EXPECT_EQ(outcome(state, "disconnect", payload), "ok null");
    EXPECT_EQ(outcome(state, "list_databases", payload), kNotConnected);
  }
}

// With arguments that satisfy every reader, every command reads them and runs
// its body.
TEST(CommandTable, EveryBodyRunsWithReadableArguments) {
  AppState state;
  // The temporary directory gives open_embedded a path it can open, so its body runs past the
  // open.
  halden::test::TempDir dir;
  for (std::string_view name : command_names()) {
    // Payloads that satisfy every reader; keys a command does not read are
    // ignored. `search_objects` alone reads "query" as a text.
    std::string o = name == "search_objects" ? outcome(state, name, R"({"query": "q"})") : outcome(state, name,
                            R"({"path": ")" + (dir / "db").string() + R"(", "host": "127.0.0.1", "port": 0, "name": "n", "collection": "c",
                               "doc": {}, "query": {}, "update": {}, "pipeline": [], "bucket": "b",
                               "key": "k", "dataB64": "", "field": "f", "fields": [], "index": "i",
                               "command": {}, "sql": "s", "cursor": "0", "pattern": "*",
                               "value": "v", "args": [], "source": "s", "base64Data": "",
                               "params": {"collection": "c"}})");
    // Every name is run against the one shared state, so a command that changes the state also
    // changes what the names after it see.
    EXPECT_TRUE(body_ran(o)) << name << " -> " << o;
    // The embedded open succeeded: the database commands run against it from here.
    if (name == "open_embedded") commands::connection::disconnect(state.backend);
  }
}

}  // namespace
}  // namespace halden::app
