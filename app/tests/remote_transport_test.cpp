// `connect_remote`, the SCRAM login against the fake server, and the
// transport's failures: a request written at most once, reconnect and
// re-login before it, time-outs, replies that are too large or do not parse,
// and the socket closed after an exchange whose stream state is unknown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "fake_remote_server.h"
#include "remote.h"
#include "slow_proxy.h"
#include "test_support.h"

namespace halden::app {
namespace {

using test::FakeRemoteServer;
using test::outcome;

constexpr std::string_view kAuth =
    R"("auth": {"username": "ann", "password": "secret", "iterations": 4096})";

std::string connect_args(std::uint16_t port, std::string_view extra = "") {
  std::string out = R"({"host": "127.0.0.1", "port": )" + std::to_string(port);
  if (!extra.empty()) out += ", " + std::string(extra);
  return out + "}";
}

std::string status_text(std::string_view detail) {
  return R"(ok {"connected":true,"mode":"client","detail":")" + std::string(detail) + "\"}";
}

// The requests as "<connection> <payload>".
std::vector<std::string> log_of(const FakeRemoteServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    // Login messages carry random nonces: only their names are kept.
    std::string p = r.payload;
    if (p.starts_with(R"({"cmd":"authenticate_continue")")) p = "authenticate_continue";
    else if (p.starts_with(R"({"cmd":"authenticate")")) p = "authenticate";
    out.push_back(std::to_string(r.connection) + " " + p);
  }
  return out;
}

// A command's error when no reply came within a time-out of 1 s.
constexpr std::string_view kNoReplyWithinASecond =
    "no reply within 1 s: the command's outcome is unknown (the server may have carried it out, or "
    "may still)";

// Shortens the command time-out for one test.
class ShortTimeout {
 public:
  explicit ShortTimeout(std::chrono::milliseconds t) { remote::set_command_timeout(t); }
  ~ShortTimeout() { remote::set_command_timeout(remote::kCommandTimeout); }
};

// ---- connect_remote and the login ------------------------------------------------

TEST(ConnectRemote, LogsInWithUserAndPassword) {
  auto server = FakeRemoteServer::start_or_die("{" + std::string(kAuth) + R"(, "rules": [
      {"match": {"cmd": "list_collections"}, "reply": {"ok": true, "data": ["c"]}}]})");
  AppState state;
  const std::string detail = "ann@127.0.0.1:" + std::to_string(server->port());
  EXPECT_EQ(outcome(state, "connect_remote",
                    connect_args(server->port(), R"("username": "ann", "password": "secret")")),
            status_text(detail));
  EXPECT_EQ(outcome(state, "get_connection_status"), status_text(detail));
  EXPECT_EQ(outcome(state, "list_collections"), R"(ok ["c"])");
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{"1 authenticate", "1 authenticate_continue",
                                                       R"(1 {"cmd":"list_collections"})"}));
  // The client-first message names the user, escaped.
  EXPECT_TRUE(server->requests()[0].payload.starts_with(
      R"({"cmd":"authenticate","payload":"n,,n=ann,r=)"));
}

TEST(ConnectRemote, UserNameIsEscapedInTheLogin) {
  auto server = FakeRemoteServer::start_or_die(
      R"({"auth": {"username": "a=b,c", "password": "pw"}, "rules": [{"reply": {"ok": true}}]})");
  AppState state;
  EXPECT_EQ(outcome(state, "connect_remote",
                    connect_args(server->port(), R"("username": "a=b,c", "password": "pw")")),
            status_text("a=b,c@127.0.0.1:" + std::to_string(server->port())));
  EXPECT_TRUE(server->requests()[0].payload.starts_with(
      R"({"cmd":"authenticate","payload":"n,,n=a=3Db=2Cc,r=)"));
}

TEST(ConnectRemote, WithoutUserNameNoLoginAndNoPasswordKept) {
  auto server = FakeRemoteServer::start_or_die("{" + std::string(kAuth) + "}");
  AppState state;
  EXPECT_EQ(outcome(state, "connect_remote",
                    connect_args(server->port(), R"("username": "", "password": "secret")")),
            status_text("127.0.0.1:" + std::to_string(server->port())));
  EXPECT_FALSE(state.backend.backend.remote()->password.has_value());
  // The server refuses what comes without a login.
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"), "error authentication required");
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{R"(1 {"cmd":"create_bucket","bucket":"b"})"}));
}

TEST(ConnectRemote, EmptyPasswordLogsInWithTheEmptyText) {
  auto server = FakeRemoteServer::start_or_die(
      R"({"auth": {"username": "ann", "password": ""}, "rules": [{"reply": {"ok": true}}]})");
  AppState state;
  EXPECT_EQ(outcome(state, "connect_remote", connect_args(server->port(), R"("username": "ann")")),
            status_text("ann@127.0.0.1:" + std::to_string(server->port())));
  EXPECT_FALSE(state.backend.backend.remote()->password.has_value());
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"), R"(ok "bucket created")");
}

TEST(ConnectRemote, LoginFailuresLeaveTheStateAsItWas) {
  struct LoginCase {
    std::string auth;         // the server's "auth" object
    std::string credentials;  // the command's user name and password
    std::string error;        // after "authentication failed: "; "*" ends a prefix
  };
  const std::string zero_signature = "v=" + std::string(43, 'A') + "=";
  const std::vector<LoginCase> cases = {
      {R"({"username": "ann", "password": "secret"})", R"("username": "ann", "password": "wrong")",
       "authenticate_continue rejected: invalid proof"},
      {R"({"username": "ann", "password": "secret"})", R"("username": "bob", "password": "secret")",
       "authenticate rejected: unknown user"},
      {R"({"username": "ann", "password": "secret", "reject": "account locked"})",
       R"("username": "ann", "password": "secret")", "authenticate rejected: account locked"},
      {R"({"username": "ann", "password": "secret", "server_final": ")" + zero_signature + R"("})",
       R"("username": "ann", "password": "secret")", "server signature mismatch — wrong password or MITM"},
      {R"({"username": "ann", "password": "secret", "server_final": "e=invalid-proof"})",
       R"("username": "ann", "password": "secret")", "server-final must start with v="},
      {R"({"username": "ann", "password": "secret", "server_first": "r={nonce},s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4095"})",
       R"("username": "ann", "password": "secret")", "malformed server-first: \"r=*"},
      {R"({"username": "ann", "password": "secret", "server_first": "r={nonce},s=W22ZaJ0SNY7soEsUEjb6gQ==,i=10000001"})",
       R"("username": "ann", "password": "secret")", "malformed server-first: \"r=*"},
      {R"({"username": "ann", "password": "secret", "server_first": "r={client_nonce},s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"})",
       R"("username": "ann", "password": "secret")", "server nonce does not extend client nonce — possible MITM"},
      {R"({"username": "ann", "password": "secret", "server_first": "r=someone-else,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"})",
       R"("username": "ann", "password": "secret")", "server nonce does not extend client nonce — possible MITM"},
  };
  for (const LoginCase& c : cases) {
    auto server = FakeRemoteServer::start_or_die(R"({"auth": )" + c.auth + "}");
    AppState state;
    state.backend.backend.set_embedded({nullptr, "/data", std::nullopt});
    const std::string o = outcome(state, "connect_remote", connect_args(server->port(), c.credentials));
    const std::string expected = "error authentication failed: " + c.error;
    if (expected.ends_with('*')) {
      EXPECT_TRUE(o.starts_with(expected.substr(0, expected.size() - 1))) << o;
    } else {
      EXPECT_EQ(o, expected) << c.auth;
    }
    EXPECT_EQ(outcome(state, "get_connection_status"),
              R"(ok {"connected":true,"mode":"embedded","detail":"/data"})");
    // The failed connection's socket is closed.
    server->wait_closed(1);
  }
}

TEST(ConnectRemote, LoginStepRepliesWithoutPayload) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ok": 1})", "authenticate: response missing data.payload"},
      {R"({"ok": true, "data": {"payload": 5}})", "authenticate: response missing data.payload"},
      {R"({"ok": false})", "authenticate rejected: rejected"},
      {R"({"ok": false, "error": 3})", "authenticate rejected: rejected"},
  };
  for (const auto& [reply, error] : cases) {
    // Without "auth" the login requests are answered by the rules.
    auto server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": )" + reply + "}]}");
    AppState state;
    EXPECT_EQ(outcome(state, "connect_remote",
                      connect_args(server->port(), R"("username": "ann", "password": "pw")")),
              "error authentication failed: " + error);
  }
}

TEST(ConnectRemote, ConnectionFailures) {
  std::uint16_t closed_port = 0;
  {
    auto gone = FakeRemoteServer::start_or_die("{}");
    closed_port = gone->port();
  }
  AppState state;
  EXPECT_EQ(outcome(state, "connect_remote", connect_args(closed_port)),
            "error connection failed: Connection refused (os error 111)");
  EXPECT_EQ(outcome(state, "get_connection_status"),
            R"(ok {"connected":false,"mode":"disconnected","detail":""})");
}

TEST(ConnectRemote, ReplacesAnEmbeddedConnectionAndDisconnectClosesTheSocket) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": {"ok": true}}]})");
  AppState state;
  state.backend.backend.set_embedded({nullptr, "/data", std::nullopt});
  EXPECT_EQ(outcome(state, "connect_remote", connect_args(server->port())),
            status_text("127.0.0.1:" + std::to_string(server->port())));
  EXPECT_EQ(outcome(state, "disconnect"), "ok null");
  server->wait_closed(1);
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"), "error not connected");
}

// ---- a request written at most once ----------------------------------------------------

// Waits until what the server did to the idle socket (its close, or bytes
// it sent unasked) has reached the client's end, which the next command
// looks at before it writes. A watchdog of 60 s.
void wait_until_readable(AppState& state) {
  RemoteConnection* r = state.backend.backend.remote();
  ASSERT_TRUE(r != nullptr && r->socket.valid());
  pollfd p{r->socket.get(), POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
}

// A server that closes the idle socket between two commands, or leaves bytes
// there that no request asked for: the next command finds that before it
// writes, connects again, logs in again when the connection logged in (with
// the password, or the empty text when none was given) and sends its
// request once, answered normally.
TEST(SentOnce, ASocketTheServerClosedBetweenCommandsIsReplacedBeforeTheRequest) {
  const std::string first_reply = R"({"ok":true,"data":{"count":1}})";
  struct Row {
    std::string auth;         // the script's "auth" member, or none
    std::string credentials;  // connect_remote's user name and password
    std::string first;        // how the server answers the first count
  };
  const std::string close_after = R"("reply": )" + first_reply + R"(, "close": "after")";
  const std::vector<Row> rows = {
      {R"("auth": {"username": "ann", "password": "secret"}, )",
       R"("username": "ann", "password": "secret")", close_after},
      {R"("auth": {"username": "ann", "password": ""}, )", R"("username": "ann", "password": "")",
       close_after},
      {"", R"("password": "ignored")", close_after},
      {R"("auth": {"username": "ann", "password": "secret"}, )",
       R"("username": "ann", "password": "secret")",
       R"("raw": {"length": )" + std::to_string(first_reply.size()) + R"(, "payload": ")" +
           json::write(Json(first_reply + "{}")).substr(1) + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.first);
    const std::string first_rule = R"({"match": {"cmd": "count"}, "times": 1, )" + row.first + "}";
    auto server = FakeRemoteServer::start_or_die("{" + row.auth + R"("rules": [)" + first_rule + R"(,
        {"match": {"cmd": "count"}, "reply": {"ok": true, "data": {"count": 2}}}]})");
    AppState state;
    ASSERT_TRUE(outcome(state, "connect_remote", connect_args(server->port(), row.credentials))
                    .starts_with("ok "));
    EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"), "ok 1");
    wait_until_readable(state);
    EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"), "ok 2");
    const std::string count = R"({"cmd":"count","collection":"c","query":{}})";
    EXPECT_EQ(log_of(*server),
              row.auth.empty() ? (std::vector<std::string>{"1 " + count, "2 " + count})
                               : (std::vector<std::string>{
                                     "1 authenticate", "1 authenticate_continue", "1 " + count,
                                     "2 authenticate", "2 authenticate_continue", "2 " + count}));
  }
}

// Once a request was written, a failure is the command's error and nothing
// is sent again: the server receives the statement once, the error says that
// the command's outcome is unknown, the socket is closed, and the next
// command connects and logs in again. A reply that never comes fails after
// one time-out; a late one is never taken for the next answer; a reply
// of 1 GiB is allowed, one longer refused without waiting for its bytes.
TEST(SentOnce, AFailureAfterTheRequestWasWrittenIsTheCommandsError) {
  ShortTimeout timeout(std::chrono::seconds(1));
  const std::string unread =
      ": the reply could not be read, so the command's outcome is unknown (the server may have "
      "carried it out)";
  const std::string no_reply(kNoReplyWithinASecond);
  const std::string insert = R"j({"sql": "INSERT INTO hang VALUES (1)"})j";
  // A batch of an import: each is sent once like any statement.
  const std::string batch =
      R"j({"sql": "INSERT INTO \"t\" (\"a\", \"b\") VALUES (?, ?), (?, ?)", "params": [1, "x", 2, "y"], "db": "shop"})j";
  struct Row {
    std::string rule;  // the members of the rule answering the statement
    std::string error;
    std::string args;  // run_sql's
  };
  const std::vector<Row> rows = {
      {R"("hang": true)", no_reply, insert},
      {R"("hang": true)", no_reply, batch},
      {R"("late": true, "reply": {"ok": true})", no_reply, insert},
      {R"("close": "before")", "read error: failed to fill whole buffer" + unread, insert},
      {R"("raw": {"length": 1073741824, "payload": "[1,2"}, "close": "after")",
       "read error: failed to fill whole buffer" + unread, insert},
      {R"("raw": {"length": 1073741825, "payload": "{"})",
       "read error: reply too large (1073741825 bytes)" + unread, insert},
      {R"("raw": {"length": 3, "payload": "{x]"})",
       "invalid response JSON: " + json::parse("{x]").error().text() + unread, insert},
      {R"("raw": {"length": 0})",
       "invalid response JSON: " + json::parse("").error().text() + unread, insert},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    auto server = FakeRemoteServer::start_or_die("{" + std::string(kAuth) + R"(, "rules": [
        {"match": {"cmd": "sql"}, )" + row.rule + R"(},
        {"match": {"cmd": "list_collections"}, "reply": {"ok": true, "data": ["a"]}}]})");
    AppState state;
    ASSERT_TRUE(outcome(state, "connect_remote",
                        connect_args(server->port(), R"("username": "ann", "password": "secret")"))
                    .starts_with("ok "));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(state, "run_sql", row.args), "error " + row.error);
    if (row.error == no_reply) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
    server->wait_closed(1);  // the failed socket was closed
    EXPECT_EQ(outcome(state, "list_collections"), R"(ok ["a"])");
    auto sent = test::parse_json(row.args);
    JsonObject request;
    request.push_back_unique("engine", Json("sql"));
    request.push_back_unique("cmd", Json("sql"));
    for (auto& [key, value] : sent.as_object()) request.push_back_unique(key, std::move(value));
    EXPECT_EQ(log_of(*server),
              (std::vector<std::string>{
                  "1 authenticate", "1 authenticate_continue", "1 " + json::write(Json(request)),
                  "2 authenticate", "2 authenticate_continue", R"(2 {"cmd":"list_collections"})"}));
  }
}

TEST(Reconnect, UnreachableServerFailsEachCommandUntilItIsBack) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": {"ok": true, "data": ["x"]}}]})");
  const std::uint16_t port = server->port();
  AppState state;
  outcome(state, "connect_remote", connect_args(port));
  server.reset();
  wait_until_readable(state);
  EXPECT_EQ(outcome(state, "list_buckets"), "error reconnect failed: Connection refused (os error 111)");
  EXPECT_EQ(outcome(state, "list_buckets"), "error reconnect failed: Connection refused (os error 111)");
  // Still remote, and the next command connects again.
  EXPECT_EQ(outcome(state, "get_connection_status"), status_text("127.0.0.1:" + std::to_string(port)));
  auto back = FakeRemoteServer::start(*json::parse(R"({"rules": [{"reply": {"ok": true, "data": ["y"]}}]})"), port);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["y"])");
}

TEST(Reconnect, FailedReLoginFailsTheCommandAndTheNextOneTriesAgain) {
  auto first = FakeRemoteServer::start_or_die(
      R"({"auth": {"username": "ann", "password": "old"}, "rules": [{"reply": {"ok": true}}]})");
  const std::uint16_t port = first->port();
  AppState state;
  outcome(state, "connect_remote", connect_args(port, R"("username": "ann", "password": "old")"));
  first.reset();
  wait_until_readable(state);
  // The server comes back with another password.
  auto second = FakeRemoteServer::start(
      *json::parse(R"({"auth": {"username": "ann", "password": "new"}, "rules": [{"reply": {"ok": true}}]})"), port);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"),
            "error authenticate_continue rejected: invalid proof");
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"),
            "error authenticate_continue rejected: invalid proof");
  // Each command logged in on a new connection; nothing was sent unauthenticated.
  EXPECT_EQ(log_of(**second), (std::vector<std::string>{"1 authenticate", "1 authenticate_continue",
                                                        "2 authenticate", "2 authenticate_continue"}));
}

// ---- one deadline per command ----------------------------------------------------------

// A server that stops reading and answering (the system accepts for it and
// holds what arrives unread, as for a stopped process): a request too large
// for the buffers between fails its write at the command's deadline, however
// many bytes got through before, saying it was not carried out; a small one
// fails for want of a reply; a login fails likewise. Then the server is back
// on the same port, and the command queued behind is answered.
TEST(Deadline, AServerThatStopsReadingAndAnsweringFailsTheCommandAtItsTimeOut) {
  ShortTimeout timeout(std::chrono::seconds(1));
  const std::string not_taken =
      "error write error: the server did not take it whole within 1 s: the request did not reach "
      "the server whole and was not carried out";
  const std::string no_reply = "error " + std::string(kNoReplyWithinASecond);
  struct Row {
    std::string credentials;  // connect_remote's
    std::string command;      // "" for the login alone
    std::string args;
    std::string error;  // after the connect, or of the connect when there is no command
  };
  const std::vector<Row> rows = {
      {"", "run_sql", R"({"sql": ")" + std::string(32 << 20, 'x') + "\"}", not_taken},
      {"", "put_object",
       R"({"bucket": "b", "key": "k", "dataB64": ")" + std::string(16 << 20, 'A') + "\"}", not_taken},
      {"", "list_collections", "{}", no_reply},
      {R"("username": "ann", "password": "secret")", "", "",
       "error authentication failed: read error: no reply within 1 s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    test::SilentListener stopped(4);
    AppState state;
    const std::string connected = outcome(state, "connect_remote", connect_args(stopped.port(), row.credentials));
    if (row.command.empty()) {
      EXPECT_EQ(connected, row.error);
    } else {
      ASSERT_TRUE(connected.starts_with("ok ")) << connected;
      EXPECT_EQ(outcome(state, row.command, row.args), row.error);
    }
    stopped.close();
    auto back = FakeRemoteServer::start(
        *json::parse(R"({"rules": [{"match": {"cmd": "list_collections"}, "reply": {"ok": true, "data": ["a"]}}]})"),
        stopped.port());
    ASSERT_TRUE(back) << back.error();
    if (row.command.empty()) {
      ASSERT_TRUE(outcome(state, "connect_remote", connect_args(stopped.port())).starts_with("ok "));
    }
    EXPECT_EQ(outcome(state, "list_collections"), R"(ok ["a"])");
    EXPECT_EQ(log_of(**back), (std::vector<std::string>{R"(1 {"cmd":"list_collections"})"}));
  }
}

// One deadline for the whole write, not a time-out per call: a server that
// keeps taking a request of 8 MiB, 16 KiB every 20 ms (through a proxy),
// never lets the time-out pass without a byte, yet the write fails at the
// command's deadline, long before the request could have been sent whole.
TEST(Deadline, AServerThatKeepsReadingSlowlyDoesNotPutTheDeadlineOff) {
  ShortTimeout timeout(std::chrono::seconds(1));
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": {"ok": true}}]})");
  test::SlowProxy proxy(server->port(), 16 << 10, std::chrono::milliseconds(20));
  AppState state;
  ASSERT_TRUE(outcome(state, "connect_remote", proxy.connect_args()).starts_with("ok "));
  EXPECT_EQ(outcome(state, "run_sql", R"({"sql": ")" + std::string(8 << 20, 'x') + "\"}"),
            "error write error: the server did not take it whole within 1 s: the request did not "
            "reach the server whole and was not carried out");
}

// A connect that is never answered (the listener's queue is full, so the
// system drops the attempt) fails at the command's deadline and names the
// server, both the first connect and the one a command makes after the
// server closed the idle socket; the connection stays as it was, and once
// the server is back the next command is answered.
TEST(Deadline, AConnectThatIsNeverAnsweredFailsAtTheTimeOutNamingTheServer) {
  ShortTimeout timeout(std::chrono::seconds(1));
  {
    test::SilentListener full(0);
    full.fill_queue();
    AppState state;
    EXPECT_EQ(outcome(state, "connect_remote", connect_args(full.port())),
              "error connection failed: no reply from 127.0.0.1:" + std::to_string(full.port()) + " within 1 s");
    EXPECT_EQ(outcome(state, "get_connection_status"),
              R"(ok {"connected":false,"mode":"disconnected","detail":""})");
  }
  const std::string script = R"({"rules": [{"reply": {"ok": true, "data": ["x"]}}]})";
  auto server = FakeRemoteServer::start_or_die(script);
  const std::uint16_t port = server->port();
  AppState state;
  ASSERT_TRUE(outcome(state, "connect_remote", connect_args(port)).starts_with("ok "));
  server.reset();
  wait_until_readable(state);
  test::SilentListener full(0, port);
  full.fill_queue();
  EXPECT_EQ(outcome(state, "list_buckets"),
            "error reconnect failed: no reply from 127.0.0.1:" + std::to_string(port) + " within 1 s");
  EXPECT_EQ(outcome(state, "get_connection_status"), status_text("127.0.0.1:" + std::to_string(port)));
  full.close();
  auto back = FakeRemoteServer::start(*json::parse(script), port);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["x"])");
}

// A held reply goes out only once the test lets it: the n-th after the n-th
// release, whether the release came before the request or after it.
TEST(FakeServer, HeldRepliesWaitForTheirRelease) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "list_buckets"}, "held": true, "reply": {"ok": true, "data": ["b"]}}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port()));
  server->release();
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["b"])");
  std::thread later([&] {
    while (server->payloads().size() < 2) std::this_thread::yield();
    server->release();
  });
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["b"])");
  later.join();
}

// ---- the fake server as a program ---------------------------------------------------------

TEST(FakeServerProgram, ServesItsScriptAndLogsRequests) {
  halden::test::TempDir dir;
  const std::string script = (dir.path() / "script.json").string();
  const std::string log = (dir.path() / "requests.log").string();
  std::ofstream(script) << R"({"rules": [{"match": {"cmd": "sql", "sql": "SHOW TABLES"},
      "reply": {"ok": true, "data": [{"columns": ["table", "rows"], "rows": [["users", 3]]}]}}]})";

  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(HALDEN_FAKE_SERVER_PATH, HALDEN_FAKE_SERVER_PATH, "--script", script.c_str(), "--log",
            log.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  unsigned port = 0;
  ASSERT_EQ(std::sscanf(line, "halden-fake-server listening on 127.0.0.1:%u", &port), 1) << line;

  AppState state;
  outcome(state, "connect_remote", connect_args(static_cast<std::uint16_t>(port)));
  EXPECT_EQ(outcome(state, "run_sql", R"({"sql": "SHOW TABLES", "db": "shop"})"),
            R"(ok {"ok":true,"data":[{"columns":["table","rows"],"rows":[["users",3]]}]})");
  EXPECT_EQ(outcome(state, "run_sql", R"({"sql": "SHOW PROCEDURES"})"),
            R"(ok {"ok":false,"error":"no rule for this request"})");
  outcome(state, "disconnect");

  ::close(in[1]);  // standard input closed: the program ends
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream logged(log);
  std::string first, second;
  std::getline(logged, first);
  std::getline(logged, second);
  EXPECT_EQ(first, R"(1 {"engine":"sql","cmd":"sql","sql":"SHOW TABLES","db":"shop"})");
  EXPECT_EQ(second, R"(1 {"engine":"sql","cmd":"sql","sql":"SHOW PROCEDURES"})");
}

}  // namespace
}  // namespace halden::app
