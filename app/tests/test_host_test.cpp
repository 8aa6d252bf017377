// The test host as a real child process, spoken to over HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "commands/marrow_conn.h"
#include "engine/engine.h"
#include "fake_remote_server.h"
#include "marrow_fake_server.h"
#include "redis_server.h"
#include "test_support.h"

namespace halden::app {
namespace {

using test::FakeServer;
using test::FakeSession;

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One running halden_test_host with a pipe on its standard input.
class TestHost {
 public:
  explicit TestHost(std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    // Built before the fork: the child makes only async-signal-safe calls
    // until exec (an allocation there could hang on a lock another thread
    // held at the fork).
    std::vector<char*> argv{const_cast<char*>(HALDEN_TEST_HOST_PATH)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The one line it prints, read to its end.
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    if (std::fgets(line, sizeof line, f) == nullptr) {
      ADD_FAILURE() << "the test host printed nothing";
    }
    std::fclose(f);
    line_ = line;
    unsigned port = 0;
    char token[128] = {};
    if (std::sscanf(line, "halden-test-host listening on http://127.0.0.1:%u/?token=%127s", &port, token) != 2) {
      ADD_FAILURE() << "unexpected first line: " << line_;
    }
    port_ = static_cast<std::uint16_t>(port);
    token_ = token;
  }

  ~TestHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
  }

  // Closes standard input and returns the exit status.
  int close_stdin_and_wait() {
    ::close(stdin_);
    stdin_ = -1;
    return wait();
  }
  int terminate_and_wait() {
    ::kill(pid_, SIGTERM);
    return wait();
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  std::string host_header() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request on its own connection.
  Response request(const std::string& method, const std::string& target, const std::string& body = "",
                   std::map<std::string, std::string> headers = {}) const {
    return receive_response(send_request(method, target, body, std::move(headers)));
  }

  // The request written on a connection of its own: the connection (-1 when
  // it could not be made), for `receive_response`.
  int send_request(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   std::map<std::string, std::string> headers = {}) const {
    if (!headers.contains("Host")) headers["Host"] = host_header();
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) {
      if (!v.empty()) raw += k + ": " + v + "\r\n";
    }
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect";
      ::close(fd);
      return -1;
    }
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    return fd;
  }

  // The response on a connection of `send_request`, read to its end; the
  // connection is closed.
  static Response receive_response(int fd) {
    Response r;
    if (fd < 0) return r;
    std::string in;
    char buf[8192];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    auto head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::sscanf(in.c_str(), "HTTP/1.1 %d", &r.status);
    std::string head = in.substr(0, head_end);
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = h.find(": ");
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = h.substr(colon + 2);
      pos = next;
    }
    r.body = in.substr(head_end + 4);
    return r;
  }

  // Waits until the host has read all of the request written on connection
  // `fd` of `send_request`: the host's system has acknowledged every byte
  // (none left unacknowledged on our end), and its end of the connection,
  // as /proc/net/tcp lists it, holds none unread. A watchdog of 60 s.
  void wait_until_read(int fd) const {
    sockaddr_in ours{};
    socklen_t len = sizeof ours;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len), 0);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port_));
    std::snprintf(remote, sizeof remote, "0100007F:%04X",
                  static_cast<unsigned>(ntohs(ours.sin_port)));
    // The bytes the host's end has not read, or -1 while it is not listed.
    auto unread = [&]() -> long {
      std::ifstream table("/proc/net/tcp");
      std::string line;
      std::getline(table, line);  // the heading
      while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from == local && to == remote)
          return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
      return -1;
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int unacknowledged = 1;
    while ((::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0 || unread() != 0) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(unacknowledged, 0);
    ASSERT_EQ(unread(), 0);
  }

  // POST /invoke with the token; the envelope's text.
  std::string invoke(const std::string& call) const {
    Response r = request("POST", "/invoke", call, {{"X-Halden-Token", token_}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    return r.body;
  }

 private:
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::string line_;
};

TEST(TestHost, ServesThePageWithItsPolicy) {
  TestHost host;
  ASSERT_NE(host.port(), 0);
  EXPECT_EQ(host.token().size(), 48u);

  Response page = host.request("GET", "/?token=" + host.token());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(page.headers["content-security-policy"].starts_with("default-src 'self'; script-src 'self' "));
  // Client-side routes and unknown files get the page; assets need no token.
  EXPECT_EQ(host.request("GET", "/collections/users").body, page.body);
  EXPECT_EQ(host.request("GET", "/assets/missing.js").body, page.body);
  auto start = page.body.find("/assets/index-");
  ASSERT_NE(start, std::string::npos);
  std::string script = page.body.substr(start, page.body.find('"', start) - start);
  Response js = host.request("GET", script);
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_NE(js.body, page.body);
  EXPECT_EQ(host.request("DELETE", "/").status, 405);
  EXPECT_EQ(host.close_stdin_and_wait(), 0);
}

TEST(TestHost, TokenAndHostAreChecked) {
  TestHost host;
  const std::string call = R"({"cmd": "get_connection_status", "args": {}})";
  EXPECT_EQ(host.request("POST", "/invoke", call).status, 403);
  EXPECT_EQ(host.request("POST", "/invoke", call, {{"X-Halden-Token", "wrong"}}).status, 403);
  EXPECT_EQ(host.request("POST", "/invoke", call, {{"X-Halden-Token", host.token() + "x"}}).status, 403);
  // Another Host, even with the token (a page of another site resolving to
  // this machine), and for assets too.
  for (std::string bad : {"evil.example:" + std::to_string(host.port()), std::string("127.0.0.1"),
                          "127.0.0.1:" + std::to_string(host.port() + 1), std::string("")}) {
    EXPECT_EQ(host.request("POST", "/invoke", call, {{"X-Halden-Token", host.token()}, {"Host", bad}}).status, 403)
        << bad;
    EXPECT_EQ(host.request("GET", "/", "", {{"Host", bad}}).status, 403) << bad;
  }
  Response ok = host.request("POST", "/invoke", call,
                             {{"X-Halden-Token", host.token()}, {"Host", "localhost:" + std::to_string(host.port())}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true,"data":{"connected":false,"mode":"disconnected","detail":""}})");
  EXPECT_EQ(host.request("POST", "/test/dialog", R"({"kind": "open", "result": null})").status, 403);
  EXPECT_EQ(host.terminate_and_wait(), 0);
}

TEST(TestHost, CommandsAnswerLikeTheBridge) {
  TestHost host;
  EXPECT_EQ(host.invoke(R"({"cmd": "disconnect", "args": {}})"), R"({"ok":true,"data":null})");
  EXPECT_EQ(host.invoke(R"({"cmd": "list_databases", "args": {}})"), R"({"ok":false,"error":"not connected"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "nope", "args": {}})"), R"({"ok":false,"error":"command nope not found"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "connect_remote", "args": {"host": "h", "port": null}})"),
            R"({"ok":false,"error":"invalid argument `port` of command `connect_remote`: found null, expected an integer from 0 to 65535"})");
  EXPECT_TRUE(host.invoke("not json").starts_with(R"({"ok":false,"error":"invalid call: json error: )"));
  EXPECT_EQ(host.invoke(R"({"cmd": "shell:open", "args": {"target": "javascript:x"}})"),
            R"({"ok":false,"error":"cannot open javascript:x: only http, https and file URLs or absolute paths can be opened"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "shell:open", "args": {"target": "https://example.org"}})"),
            R"({"ok":true,"data":null})");
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:message", "args": {"message": "hi"}})"), R"({"ok":true,"data":null})");
  EXPECT_EQ(host.invoke(R"({"cmd": "shell:theme", "args": {"dark": true}})"), R"({"ok":true,"data":null})");
  EXPECT_EQ(host.invoke(R"({"cmd": "shell:theme", "args": {"dark": "yes"}})"),
            R"({"ok":false,"error":"invalid argument `dark` of command `shell:theme`: found a string, expected a boolean or null"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:teleport", "args": {}})"),
            R"({"ok":false,"error":"command dialog:teleport not found"})");
  EXPECT_EQ(host.close_stdin_and_wait(), 0);
}

// Quitting drops the backend in order: the embedded database is shut down
// before the host exits (with archiving on its shutdown seals every log,
// which only an orderly shutdown does), also while a Marrow request waits on
// a server that never answers it (for ten minutes): the host then ends after
// the database, giving the request its 20 s, with no answer to it. A Marrow
// command queued behind one that the key-value server (a real one) holds
// for 3 s is dropped, and its connection ends with the quit too: the host
// ends once the held one has. A remote request that its server never answers
// (the embedded database was closed in order when the remote connection
// replaced it) stops waiting as the quit starts, long before its 30 s time-out,
// and the host ends with status 0. A watchdog kills a host that has not ended
// after 120 s.
TEST(TestHost, QuittingShutsTheEmbeddedDatabaseDown) {
  enum class Quit {
    stdin_closed,
    signal,
    signal_while_marrow_waits,
    stdin_closed_while_a_command_waits,
    signal_while_a_remote_command_waits
  };
  halden::test::TempDir tmp;
  const std::string dir = (tmp / "db").string();
  std::size_t sessions = 0;
  for (Quit quit : {Quit::stdin_closed, Quit::signal, Quit::signal_while_marrow_waits,
                    Quit::stdin_closed_while_a_command_waits, Quit::signal_while_a_remote_command_waits}) {
    SCOPED_TRACE(static_cast<int>(quit));
    ++sessions;
    std::promise<void> asked;
    FakeServer marrow([&](FakeSession& s) {
      s.handshake();
      EXPECT_EQ(s.request(), std::optional(std::vector<std::string>{"PING"}));
      asked.set_value();
      EXPECT_TRUE(s.closed_by_client());  // by the host's end
      return false;
    });
    // Started before the host, so that the host's standard input is not
    // inherited by it.
    std::unique_ptr<test::RedisServer> redis;
    if (quit == Quit::stdin_closed_while_a_command_waits) {
      auto started = test::RedisServer::start();
      ASSERT_TRUE(started.has_value()) << started.error();
      redis = std::move(*started);
    }
    setenv("HALDEN_PITR", "1", 1);
    TestHost host({"--marrow-read-timeout-ms", "600000"});
    unsetenv("HALDEN_PITR");
    EXPECT_EQ(host.invoke(R"({"cmd": "open_embedded", "args": {"path": ")" + dir + R"("}})"),
              R"({"ok":true,"data":{"connected":true,"mode":"embedded","detail":")" + dir + R"("}})");
    EXPECT_EQ(host.invoke(R"({"cmd": "insert_document", "args": {"collection": "c", "doc": {}}})"),
              R"({"ok":true,"data":{"id":)" + std::to_string(sessions) + "}}");
    std::thread held;
    if (quit == Quit::signal_while_marrow_waits) {
      EXPECT_EQ(host.invoke(R"({"cmd": "marrow_connect", "args": )" + marrow.connect_args() + "}"),
                R"({"ok":true,"data":{"connected":true,"detail":"127.0.0.1:)" + std::to_string(marrow.port()) +
                    R"(","dbsize":0}})");
      held = std::thread([&] {
        const Response r = host.request("POST", "/invoke", R"({"cmd": "marrow_exec", "args": {"args": ["PING"]}})",
                                        {{"X-Halden-Token", host.token()}});
        EXPECT_EQ(r.status, 0);  // the connection is closed unanswered
      });
      asked.get_future().wait();
    }
    std::thread waiting;
    if (quit == Quit::stdin_closed_while_a_command_waits) {
      const std::string args =
          R"({"host": "127.0.0.1", "port": )" + std::to_string(redis->port()) + "}";
      EXPECT_EQ(host.invoke(R"({"cmd": "marrow_connect", "args": )" + args + "}"),
                R"({"ok":true,"data":{"connected":true,"detail":"127.0.0.1:)" +
                    std::to_string(redis->port()) + R"(","dbsize":0}})");
      held = std::thread([&] {
        const Response r = host.request(
            "POST", "/invoke", R"({"cmd": "marrow_exec", "args": {"args": ["BLPOP", "q", "3"]}})",
            {{"X-Halden-Token", host.token()}});
        EXPECT_EQ(r.status, 0);  // the connection is closed by the quit
      });
      // The BLPOP waits in the server; then the status waits behind it.
      auto direct = MarrowConn::open("127.0.0.1", redis->port());
      EXPECT_TRUE(direct.has_value()) << direct.error();
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      const std::array<std::string_view, 2> info = {"INFO", "clients"};
      while (direct &&
             direct->exchange(info).value_or(resp::Reply{}).bytes.find("blocked_clients:1") ==
                 std::string::npos &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const int fd = host.send_request("POST", "/invoke", R"({"cmd": "marrow_status", "args": {}})",
                                       {{"X-Halden-Token", host.token()}});
      waiting = std::thread([fd] { EXPECT_EQ(TestHost::receive_response(fd).status, 0); });
      host.wait_until_read(fd);
    }
    std::unique_ptr<test::FakeRemoteServer> remote;
    if (quit == Quit::signal_while_a_remote_command_waits) {
      remote = test::FakeRemoteServer::start_or_die(R"({"rules": [{"match": {"cmd": "list_buckets"}, "hang": true}]})");
      EXPECT_EQ(host.invoke(R"({"cmd": "connect_remote", "args": {"host": "127.0.0.1", "port": )" +
                            std::to_string(remote->port()) + "}}"),
                R"({"ok":true,"data":{"connected":true,"mode":"client","detail":"127.0.0.1:)" +
                    std::to_string(remote->port()) + R"("}})");
      held = std::thread([&] {
        const Response r = host.request("POST", "/invoke", R"({"cmd": "list_buckets", "args": {}})",
                                        {{"X-Halden-Token", host.token()}});
        EXPECT_EQ(r.status, 0);  // the connection is closed by the quit
      });
      // The request has reached the server, which will never answer it.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (remote->payloads().empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(remote->payloads().size(), 1u);
    }
    std::promise<void> ended;
    std::thread watchdog([pid = host.pid(), ended = ended.get_future()] {
      if (ended.wait_for(std::chrono::seconds(120)) == std::future_status::timeout) ::kill(pid, SIGKILL);
    });
    const int status = quit == Quit::stdin_closed ? host.close_stdin_and_wait() : host.terminate_and_wait();
    ended.set_value();
    watchdog.join();
    if (held.joinable()) held.join();
    if (waiting.joinable()) waiting.join();
    EXPECT_EQ(status, 0);
    std::size_t sealed = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp / "db")) {
      sealed += e.path().filename().string().starts_with("c.wal.");
    }
    EXPECT_EQ(sealed, sessions);
  }
  auto db = Halden::open(tmp / "db");
  ASSERT_TRUE(db);
  EXPECT_EQ(*(*db)->count("c", Json::object()), sessions);
}

TEST(TestHost, DialogAnswersAreQueuedPerKind) {
  TestHost host;
  auto queue = [&](const std::string& body) {
    return host.request("POST", "/test/dialog", body, {{"X-Halden-Token", host.token()}}).status;
  };
  EXPECT_EQ(queue(R"({"kind": "open", "result": "/data/a.json"})"), 200);
  EXPECT_EQ(queue(R"({"kind": "open", "result": ["/x", "/y"]})"), 200);
  EXPECT_EQ(queue(R"({"kind": "save", "result": "/out.csv"})"), 200);
  EXPECT_EQ(queue(R"({"kind": "print", "result": null})"), 400);
  EXPECT_EQ(queue(R"({"kind": "open"})"), 400);
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:save", "args": {"defaultPath": "x.csv"}})"), R"({"ok":true,"data":"/out.csv"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:open", "args": {}})"), R"({"ok":true,"data":"/data/a.json"})");
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:open", "args": {"multiple": true}})"), R"({"ok":true,"data":["/x","/y"]})");
  EXPECT_EQ(host.invoke(R"({"cmd": "dialog:open", "args": {}})"), R"({"ok":true,"data":null})");
  EXPECT_TRUE(host.invoke(R"({"cmd": "dialog:save", "args": {"filters": 3}})")
                  .starts_with(R"({"ok":false,"error":"invalid argument `filters` of command `dialog:save`)"));
}

TEST(TestHost, SecretsInMemoryOrNone) {
  {
    TestHost host;
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:available", "args": {}})"), R"({"ok":true,"data":true})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:get", "args": {"key": "conn:a"}})"), R"({"ok":true,"data":null})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:set", "args": {"key": "conn:a", "secret": "pw"}})"),
              R"({"ok":true,"data":null})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:get", "args": {"key": "conn:a"}})"), R"({"ok":true,"data":"pw"})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:delete", "args": {"key": "conn:a"}})"), R"({"ok":true,"data":null})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:get", "args": {"key": "conn:a"}})"), R"({"ok":true,"data":null})");
    EXPECT_EQ(host.invoke(R"({"cmd": "secret:set", "args": {"key": "k"}})"),
              R"({"ok":false,"error":"invalid argument `secret` of command `secret:set`: missing required key"})");
  }
  TestHost host({"--no-secret-store"});
  EXPECT_EQ(host.invoke(R"({"cmd": "secret:available", "args": {}})"), R"({"ok":true,"data":false})");
  EXPECT_EQ(host.invoke(R"({"cmd": "secret:get", "args": {"key": "k"}})"),
            R"({"ok":false,"error":"no secret store is available"})");
}

}  // namespace
}  // namespace halden::app
