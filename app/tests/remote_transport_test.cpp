// `connect_remote`, the SCRAM login against the fake server, and the
// transport's failures: reconnect, re-login, time-outs, replies that are too
// large or do not parse, and the socket closed after an exchange whose stream
// state is unknown.
#include <fcntl.h>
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

// Shortens the read time-out for one test.
class ShortReadTimeout {
 public:
  explicit ShortReadTimeout(std::chrono::milliseconds t) { remote::set_read_timeout(t); }
  ~ShortReadTimeout() { remote::set_read_timeout(remote::kReadTimeout); }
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

// ---- reconnect and resend ------------------------------------------------------------

TEST(Reconnect, AfterTheServerDropsTheSocketLogsInAgainAndResends) {
  // (user name, password given): the second connection logs in before the resend,
  // with the password or, when none was given, the empty text.
  for (const auto& [server_password, credentials] :
       std::vector<std::pair<std::string, std::string>>{
           {"secret", R"("username": "ann", "password": "secret")"},
           {"", R"("username": "ann", "password": "")"},
       }) {
    auto server = FakeRemoteServer::start_or_die(R"({"auth": {"username": "ann", "password": ")" +
                                                 server_password + R"("}, "rules": [
        {"match": {"cmd": "count"}, "times": 1, "reply": {"ok": true, "data": {"count": 1}}, "close": "after"},
        {"match": {"cmd": "count"}, "reply": {"ok": true, "data": {"count": 2}}}]})");
    AppState state;
    ASSERT_TRUE(outcome(state, "connect_remote", connect_args(server->port(), credentials)).starts_with("ok "));
    EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"), "ok 1");
    server->wait_closed(1);
    EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"), "ok 2");
    const std::string count = R"({"cmd":"count","collection":"c","query":{}})";
    EXPECT_EQ(log_of(*server),
              (std::vector<std::string>{"1 authenticate", "1 authenticate_continue", "1 " + count,
                                        "2 authenticate", "2 authenticate_continue", "2 " + count}))
        << credentials;
  }
}

TEST(Reconnect, WithoutUserNameResendsWithoutLogin) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "list_buckets"}, "times": 1, "close": "before"},
      {"match": {"cmd": "list_buckets"}, "reply": {"data": ["b"]}}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port(), R"("password": "ignored")"));
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["b"])");
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{R"(1 {"cmd":"list_buckets"})",
                                                       R"(2 {"cmd":"list_buckets"})"}));
}

TEST(Reconnect, UnreachableServerFailsEachCommandUntilItIsBack) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [{"reply": {"ok": true, "data": ["x"]}}]})");
  const std::uint16_t port = server->port();
  AppState state;
  outcome(state, "connect_remote", connect_args(port));
  server.reset();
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

TEST(Reconnect, ReplyTimeOutResendsOnANewSocket) {
  ShortReadTimeout timeout(std::chrono::milliseconds(200));
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "count"}, "times": 1, "hang": true},
      {"match": {"cmd": "count"}, "reply": {"ok": true, "data": {"count": 5}}}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port()));
  EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"), "ok 5");
  const std::string count = R"({"cmd":"count","collection":"c","query":{}})";
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{"1 " + count, "2 " + count}));
  server->wait_closed(1);  // the timed-out socket was closed
}

// After a second failed exchange the socket is closed: a reply that arrives
// late on it is never read as the answer to the next command.
TEST(Reconnect, LateReplyIsNeverTakenForTheNextAnswer) {
  ShortReadTimeout timeout(std::chrono::milliseconds(200));
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "count"}, "times": 2, "late": true, "reply": {"ok": true, "data": {"count": 9}}},
      {"match": {"cmd": "list_collections"}, "reply": {"ok": true, "data": ["a"]}}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port()));
  EXPECT_EQ(outcome(state, "count_documents", R"({"collection": "c"})"),
            "error read error: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(outcome(state, "list_collections"), R"(ok ["a"])");
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{R"(1 {"cmd":"count","collection":"c","query":{}})",
                                                       R"(2 {"cmd":"count","collection":"c","query":{}})",
                                                       R"(3 {"cmd":"list_collections"})"}));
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

TEST(Reconnect, UnparsableOrEmptyReplyIsRetriedOnce) {
  const std::string empty_text_error = "invalid response JSON: " + json::parse("").error().text();
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "list_buckets"}, "times": 1, "raw": {"length": 3, "payload": "{x]"}},
      {"match": {"cmd": "list_buckets"}, "reply": {"data": ["b"]}},
      {"match": {"cmd": "create_bucket"}, "raw": {"length": 0}}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port()));
  EXPECT_EQ(outcome(state, "list_buckets"), R"(ok ["b"])");
  EXPECT_EQ(outcome(state, "create_bucket", R"({"name": "b"})"), "error " + empty_text_error);
  // Every failed exchange closed its socket: 1 (bad JSON), 2 (the resend, good),
  // 2 and 3 (the empty replies), and nothing more is sent on 3.
  const auto log = log_of(*server);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], R"(2 {"cmd":"create_bucket","bucket":"b"})");
  EXPECT_EQ(log[3], R"(3 {"cmd":"create_bucket","bucket":"b"})");
  server->wait_closed(3);
}

TEST(Reconnect, ReplyOverTheCapIsRefusedWithoutWaitingForItsBytes) {
  auto server = FakeRemoteServer::start_or_die(R"({"rules": [
      {"match": {"cmd": "get_object"}, "raw": {"length": 1073741825, "payload": "{"}},
      {"match": {"cmd": "list_objects"}, "raw": {"length": 1073741824, "payload": "[1,2"}, "close": "after"}]})");
  AppState state;
  outcome(state, "connect_remote", connect_args(server->port()));
  EXPECT_EQ(outcome(state, "get_object", R"({"bucket": "b", "key": "k"})"),
            "error read error: reply too large (1073741825 bytes)");
  // 1 GiB itself is allowed; the bytes simply never come.
  EXPECT_EQ(outcome(state, "list_objects", R"({"bucket": "b"})"),
            "error read error: failed to fill whole buffer");
  // get_object: its exchange and the resend (1, 2). list_objects finds the
  // socket closed, so it connects first and has its one exchange (3).
  EXPECT_EQ(log_of(*server), (std::vector<std::string>{R"(1 {"cmd":"get_object","bucket":"b","key":"k"})",
                                                       R"(2 {"cmd":"get_object","bucket":"b","key":"k"})",
                                                       R"(3 {"cmd":"list_objects","bucket":"b"})"}));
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
