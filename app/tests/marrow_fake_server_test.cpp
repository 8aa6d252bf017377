// The Marrow commands against a scripted fake server: transport failures
// (a reply cut short, absurd lengths, a late reply after a time-out, a failed
// write) drop the connection; server errors keep it; and the reply shapes of
// replies a real server seldom gives.
#include <poll.h>
#include <sys/syscall.h>

#include <filesystem>
#include <future>

#include "app_test_support.h"
#include "marrow_fake_server.h"
#include "test_support.h"

namespace halden::app {
namespace {

using test::FakeServer;
using test::FakeSession;
using test::outcome;

// The status after a command's transport failure closed the connection.
std::string lost_status(std::string_view failure) {
  return "ok " + json::write(Json(JsonObject{{"connected", Json(false)}, {"lost", Json(failure)}}));
}

// The failure of a command whose reply could not be read: its outcome is unknown.
std::string unread(std::string_view codec_text) {
  return std::string(codec_text) +
         ": the reply could not be read, so the command's outcome is unknown (the server may have carried it out); "
         "the connection was closed";
}

std::string connected_status(const FakeServer& server) {
  return R"(ok {"connected":true,"detail":"127.0.0.1:)" + std::to_string(server.port()) + "\"}";
}

// Each malformed or cut reply, given to a request of marrow_exec: the command
// fails with the codec's text and the word that its outcome is unknown, the
// connection is dropped, later commands say "not connected", and the fake
// sees its client close the stream.
TEST(MarrowTransport, BrokenRepliesDropTheConnection) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$10\r\nabc", "read bulk: failed to fill whole buffer"},
      {"*3\r\n:1\r\n", "connection closed"},
      {"", "connection closed"},
      {"$536870913\r\n", "bad bulk length"},
      {"$99999999999999999999999\r\n", "bad bulk length"},
      {"*16777217\r\n", "bad array length"},
      {"*many\r\n", "bad array length"},
      {"$536870912\r\n0123456789", "read bulk: failed to fill whole buffer"},
      {"!oops\r\n", R"(unknown RESP tag: "!")"},
      {"+caf\xE9\r\n", "read: stream did not contain valid UTF-8"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(reply);
    {
      FakeServer server([&](FakeSession& s) {
        s.handshake();
        s.answer({"GET", "k"}, reply);
        // The reply is cut short by closing: the client must not wait for more.
        return false;
      });
      AppState state;
      ASSERT_EQ(outcome(state, "marrow_connect", server.connect_args()),
                R"(ok {"connected":true,"detail":"127.0.0.1:)" + std::to_string(server.port()) +
                    R"(","dbsize":0})");
      EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["GET", "k"]})"), "error " + unread(error));
      EXPECT_EQ(outcome(state, "marrow_status"), lost_status(unread(error)));
      EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["PING"]})"), "error not connected");
      EXPECT_EQ(outcome(state, "marrow_get", R"({"key": "k"})"), "error not connected");
    }
  }
}

// A malformed reply while the fake keeps its end open: the client closes its
// end as it drops the connection.
TEST(MarrowTransport, TheDroppedConnectionIsClosed) {
  std::promise<bool> closed;
  FakeServer server([&](FakeSession& s) {
    s.handshake();
    s.answer({"GET", "k"}, "$bad\r\n");
    closed.set_value(s.closed_by_client());
    return false;
  });
  AppState state;
  ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["GET", "k"]})"), "error " + unread("bad bulk length"));
  EXPECT_TRUE(closed.get_future().get());
}

// A server error reply keeps the connection, in step with the stream.
TEST(MarrowTransport, ServerErrorsKeepTheConnection) {
  FakeServer server([&](FakeSession& s) {
    s.handshake();
    s.answer({"NOPE"}, "-ERR unknown command 'NOPE'\r\n");
    s.answer({"EXEC"}, "*3\r\n+OK\r\n-ERR not an integer\r\n:2\r\n");
    s.answer({"PING"}, "+PONG\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["NOPE"]})"),
            "error ERR unknown command 'NOPE'");
  EXPECT_EQ(outcome(state, "marrow_status"), connected_status(server));
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["EXEC"]})"), "error ERR not an integer");
  // The rest of that array was read: the next reply is the PING's.
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["PING"]})"), R"(ok "PONG")");
  EXPECT_EQ(outcome(state, "marrow_disconnect"), "ok null");
}

// A reply that comes after the read has timed out is never read as the
// answer to a later command: the timed-out connection is gone, and the
// command says that its outcome is unknown.
TEST(MarrowTransport, LateReplyAfterATimeOut) {
  std::promise<void> timed_out;
  std::promise<bool> closed;
  FakeServer server([&](FakeSession& s) {
    EXPECT_EQ(s.request(), std::optional(std::vector<std::string>{"GET", "k"}));
    timed_out.get_future().wait();
    s.send("$4\r\nlate\r\n");
    closed.set_value(s.closed_by_client());
    return false;
  });
  AppState state;
  auto conn = MarrowConn::open("127.0.0.1", server.port(), std::chrono::milliseconds(50));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  state.marrow.connection = std::move(*conn);
  const std::string lost =
      "no reply within 50 ms: the command's outcome is unknown (the server may have carried it "
      "out, or may still); the connection was closed";
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["GET", "k"]})"), "error " + lost);
  timed_out.set_value();
  EXPECT_EQ(outcome(state, "marrow_status"), lost_status(lost));
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["GET", "k"]})"), "error not connected");
  EXPECT_TRUE(closed.get_future().get());
}

// A request that cannot be written (here every send on the process's sockets
// fails, in a child process) drops the connection too. The server's thread
// starts once the child has gone: the fork happens with no other thread.
TEST(MarrowTransport, FailedWriteDropsTheConnection) {
  FakeServer server(
      [&](FakeSession& s) {
        EXPECT_TRUE(s.closed_by_client());
        return false;
      },
      FakeServer::Start::later);
  const std::string failure = halden::test::failure_in_child([&]() -> std::string {
    AppState state;
    auto conn = MarrowConn::open("127.0.0.1", server.port());
    if (!conn) return conn.error();
    state.marrow.connection = std::move(*conn);
    std::vector<int> sockets;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) {
        sockets.push_back(std::stoi(e.path().filename().string()));
      }
    }
    if (!halden::test::fail_syscalls_on(sockets, {{__NR_sendto, EPIPE}})) return halden::test::kNoSeccomp;
    std::string out;
    constexpr std::string_view kNotSent =
        "write: Broken pipe: the command did not reach the server whole and was not carried out; "
        "the connection was closed";
    if (auto r = outcome(state, "marrow_exec", R"({"args": ["PING"]})");
        r != "error " + std::string(kNotSent)) {
      out += r;
    }
    if (auto r = outcome(state, "marrow_status"); r != lost_status(kNotSent)) out += r;
    return out;
  });
  server.start();
  if (failure == halden::test::kNoSeccomp) GTEST_SKIP() << failure;
  EXPECT_EQ(failure, "");
}

TEST(MarrowConnect, FailuresLeaveTheHeldConnection) {
  // The connection held throughout: it answers one PING at the end.
  FakeServer held([&](FakeSession& s) {
    s.handshake(":7\r\n");
    s.answer({"PING"}, "+still here\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  FakeServer refuses_ping([&](FakeSession& s) {
    s.answer({"PING"}, "-NOAUTH Authentication required.\r\n");
    EXPECT_TRUE(s.closed_by_client());  // the new connection is closed
    return false;
  });
  FakeServer breaks_on_dbsize([&](FakeSession& s) {
    s.answer({"PING"}, "+PONG\r\n");
    s.answer({"DBSIZE"}, "?\r\n");
    return false;
  });
  AppState state;
  ASSERT_EQ(outcome(state, "marrow_connect", held.connect_args()),
            R"(ok {"connected":true,"detail":"127.0.0.1:)" + std::to_string(held.port()) +
                R"(","dbsize":7})");
  EXPECT_EQ(outcome(state, "marrow_connect", refuses_ping.connect_args()),
            "error NOAUTH Authentication required.");
  EXPECT_EQ(outcome(state, "marrow_connect", breaks_on_dbsize.connect_args()),
            R"(error unknown RESP tag: "?")");

  // Nothing listens on a port that is bound but not listening.
  UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  EXPECT_EQ(outcome(state, "marrow_connect", R"({"host": "127.0.0.1", "port": )" + port + "}"),
            "error connect 127.0.0.1:" + port + ": Connection refused");
  // The resolver's own text (which depends on the machine's name service).
  EXPECT_TRUE(outcome(state, "marrow_connect", R"({"host": "no-such-host.invalid", "port": 1})")
                  .starts_with("error connect no-such-host.invalid:1: "));

  EXPECT_EQ(outcome(state, "marrow_status"), connected_status(held));
  EXPECT_EQ(outcome(state, "marrow_exec", R"({"args": ["PING"]})"), R"(ok "still here")");
}

TEST(MarrowConnect, DbsizeErrorGivesNull) {
  FakeServer server([&](FakeSession& s) {
    s.handshake("-ERR unknown command 'DBSIZE'\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  EXPECT_EQ(outcome(state, "marrow_connect", server.connect_args()),
            R"(ok {"connected":true,"detail":"127.0.0.1:)" + std::to_string(server.port()) +
                R"(","dbsize":null})");
}

// Reply shapes of scan and get for replies a real server does not give.
TEST(MarrowShapes, ScanReplies) {
  FakeServer server([&](FakeSession& s) {
    s.handshake();
    s.answer({"SCAN", "0", "MATCH", "*", "COUNT", "300"}, "*2\r\n:5\r\n*3\r\n$1\r\na\r\n:9\r\n$-1\r\n");
    s.answer({"SCAN", "17", "MATCH", "user:*", "COUNT", "300"}, "*1\r\n$2\r\n42\r\n");
    s.answer({"SCAN", "x", "MATCH", "*", "COUNT", "300"}, "*2\r\n$1\r\n0\r\n+notarray\r\n");
    s.answer({"SCAN", "0", "MATCH", "*", "COUNT", "300"}, "+OK\r\n");
    s.answer({"SCAN", "0", "MATCH", "*", "COUNT", "300"}, "-ERR invalid cursor\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
  EXPECT_EQ(outcome(state, "marrow_scan", R"({"cursor": "0", "pattern": ""})"),
            R"(ok {"cursor":"0","keys":["a","",""]})");
  EXPECT_EQ(outcome(state, "marrow_scan", R"({"cursor": "17", "pattern": "user:*"})"),
            R"(ok {"cursor":"42","keys":[]})");
  EXPECT_EQ(outcome(state, "marrow_scan", R"({"cursor": "x", "pattern": ""})"),
            R"(ok {"cursor":"0","keys":[]})");
  EXPECT_EQ(outcome(state, "marrow_scan", R"({"cursor": "0", "pattern": ""})"),
            "error unexpected SCAN reply");
  EXPECT_EQ(outcome(state, "marrow_scan", R"({"cursor": "0", "pattern": ""})"),
            "error ERR invalid cursor");
  EXPECT_EQ(outcome(state, "marrow_status"), connected_status(server));
}

TEST(MarrowShapes, GetReplies) {
  FakeServer server([&](FakeSession& s) {
    s.handshake();
    // A type that is not a string: "none", and no third request.
    s.answer({"TYPE", "a"}, ":1\r\n");
    s.answer({"TTL", "a"}, ":-2\r\n");
    // A failed TTL gives null; an odd hash pairs its last text with null.
    s.answer({"TYPE", "b"}, "+hash\r\n");
    s.answer({"TTL", "b"}, "-ERR no ttl here\r\n");
    s.answer({"HGETALL", "b"}, "*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n");
    // GET null; a TTL that is not an integer.
    s.answer({"TYPE", "c"}, "+string\r\n");
    s.answer({"TTL", "c"}, "+soon\r\n");
    s.answer({"GET", "c"}, "$-1\r\n");
    // A GET reply that is no string is the value as it came.
    s.answer({"TYPE", "c2"}, "+string\r\n");
    s.answer({"TTL", "c2"}, ":-1\r\n");
    s.answer({"GET", "c2"}, ":5\r\n");
    // A list reply that is not an array; integers among the texts.
    s.answer({"TYPE", "d"}, "+list\r\n");
    s.answer({"TTL", "d"}, ":30\r\n");
    s.answer({"LRANGE", "d", "0", "-1"}, ":3\r\n");
    s.answer({"TYPE", "e"}, "+set\r\n");
    s.answer({"TTL", "e"}, ":-1\r\n");
    s.answer({"SMEMBERS", "e"}, "*2\r\n:1\r\n$1\r\nm\r\n");
    // The third request fails: so does the command.
    s.answer({"TYPE", "f"}, "+zset\r\n");
    s.answer({"TTL", "f"}, ":-1\r\n");
    s.answer({"ZRANGE", "f", "0", "-1", "WITHSCORES"}, "-WRONGTYPE wrong kind\r\n");
    // A type compared exactly: "String" is no string.
    s.answer({"TYPE", "g"}, "+String\r\n");
    s.answer({"TTL", "g"}, ":-1\r\n");
    // The TYPE request fails.
    s.answer({"TYPE", "h"}, "-ERR busy\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", R"(ok {"type":"none","ttl":-2,"value":{"kind":"none","value":null}})"},
      {"b", R"(ok {"type":"hash","ttl":null,"value":{"kind":"hash","value":[["x","y"],["z",null]]}})"},
      {"c", R"(ok {"type":"string","ttl":null,"value":{"kind":"string","value":null}})"},
      {"c2", R"(ok {"type":"string","ttl":-1,"value":{"kind":"string","value":5}})"},
      {"d", R"(ok {"type":"list","ttl":30,"value":{"kind":"list","value":[]}})"},
      {"e", R"(ok {"type":"set","ttl":-1,"value":{"kind":"set","value":["","m"]}})"},
      {"f", "error WRONGTYPE wrong kind"},
      {"g", R"(ok {"type":"String","ttl":-1,"value":{"kind":"none","value":null}})"},
      {"h", "error ERR busy"},
  };
  for (const auto& [key, expect] : cases) {
    EXPECT_EQ(outcome(state, "marrow_get", R"({"key": ")" + key + "\"}"), expect) << key;
  }
  EXPECT_EQ(outcome(state, "marrow_status"), connected_status(server));
}

// The TTL request's failure is discarded only when it is the server's error
// reply; a transport failure there fails the command and drops the connection.
TEST(MarrowShapes, BrokenTtlReplyFailsTheGet) {
  FakeServer server([&](FakeSession& s) {
    s.handshake();
    s.answer({"TYPE", "k"}, "+string\r\n");
    s.answer({"TTL", "k"}, "?\r\n");
    EXPECT_TRUE(s.closed_by_client());  // no GET follows
    return false;
  });
  AppState state;
  ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
  const std::string lost = unread(R"(unknown RESP tag: "?")");
  EXPECT_EQ(outcome(state, "marrow_get", R"({"key": "k"})"), "error " + lost);
  EXPECT_EQ(outcome(state, "marrow_status"), lost_status(lost));
}

// A reply line the stream ends inside is cut short, however it would read:
// the command's outcome is unknown and the connection is dropped, as for
// bulk data cut short. (":" read as 0 once told the page that an EXPIRE found
// no key; "+do" read as the reply "do".)
TEST(MarrowShapes, AReplyLineCutShortIsALostConnection) {
  const std::string lost = unread("read: stream ended inside a reply line");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"EXPIRE", "k", "60"}, ":"},
      {{"EXPIRE", "k", "60"}, ":1"},
      {{"PING"}, "+do"},
      {{"PING"}, "+PONG\r"},
      {{"GET", "k"}, "$5"},
      {{"LRANGE", "k", "0", "-1"}, "*2\r\n$1\r\na\r\n:"},
  };
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(reply);
    FakeServer server([&](FakeSession& s) {
      s.handshake();
      s.answer(request, reply);
      return false;  // closes
    });
    AppState state;
    ASSERT_TRUE(test::run(state, "marrow_connect", server.connect_args()).value().has_value());
    JsonArray args;
    for (const std::string& a : request) args.emplace_back(a);
    EXPECT_EQ(outcome(state, "marrow_exec", json::write(Json(JsonObject{{"args", Json(std::move(args))}}))),
              "error " + lost);
    EXPECT_EQ(outcome(state, "marrow_status"), lost_status(lost));
  }
}

// A connect that nothing answers fails after the time-out, where the system
// alone would retry for about two minutes. A listener with a backlog of 0
// and one connection waiting to be accepted has a full queue, so the system
// drops the next attempt's SYN.
TEST(MarrowConnect, AConnectNotAnsweredFailsAfterTheTimeOut) {
  test::SilentListener listener(0);
  listener.fill_queue();

  AppState state;
  state.marrow.read_timeout = std::chrono::milliseconds(300);
  const std::string port = std::to_string(listener.port());
  EXPECT_EQ(outcome(state, "marrow_connect", R"({"host": "127.0.0.1", "port": )" + port + "}"),
            "error connect 127.0.0.1:" + port + ": no reply within 300 ms");
  EXPECT_EQ(outcome(state, "marrow_status"), R"(ok {"connected":false})");
}

// A server that accepts and then says nothing (a stopped process, for which
// the system accepts) fails the connect with the time-out, not a system text.
TEST(MarrowConnect, AServerThatDoesNotAnswerThePing) {
  FakeServer server([&](FakeSession& s) {
    EXPECT_EQ(s.request(), std::optional(std::vector<std::string>{"PING"}));
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  state.marrow.read_timeout = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(state, "marrow_connect", server.connect_args()), "error no reply within 300 ms");
  EXPECT_EQ(outcome(state, "marrow_status"), R"(ok {"connected":false})");
}

// One stall has one deadline: a request the server takes no more of fails
// one time-out after the system took its last byte, however much of it is
// left, with the time-out's text. The server reads nothing, as a stopped
// one, and the buffers of both ends are small, so that the system takes what
// fits at once and a request of 2 MiB, cheap to build and encode even in a
// sanitizer build, is far beyond them. The server never had the request
// whole, so it never runs it. Should the write not fail, the server reads the
// request after 60 s and answers it, which fails the test.
TEST(MarrowTransport, AStalledWriteFailsAfterOneTimeOut) {
  std::promise<void> failed;
  FakeServer server([written = failed.get_future().share()](FakeSession& s) {
    if (written.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      (void)s.request();
      s.send("+OK\r\n");
    }
    EXPECT_TRUE(s.closed_by_client());  // a request cut short, then the close
    return false;
  });
  server.receive_buffer(64 << 10);
  constexpr std::chrono::seconds kTimeout{1};
  auto opened = MarrowConn::open("127.0.0.1", server.port(), kTimeout);
  std::optional<MarrowConn> conn;
  if (opened) conn.emplace(std::move(*opened));
  test::limit_send_buffers(server.port(), 64 << 10);
  const std::string value(std::size_t{2} << 20, 'x');
  const std::array<std::string_view, 3> args = {"SET", "k", value};
  const auto start = std::chrono::steady_clock::now();
  const auto written = conn ? conn->exchange(args) : resp::Result<resp::Reply>(resp::Reply{});
  const auto waited = std::chrono::steady_clock::now() - start;
  failed.set_value();
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "write: no byte taken within 1 s");
  EXPECT_TRUE(written.error().transport());
  EXPECT_TRUE(written.error().timed_out);
  // Never before its time-out, and after one stall: well before two
  // time-outs' worth and a margin that a loaded machine stays far inside.
  EXPECT_GE(waited, kTimeout);
  EXPECT_LT(waited, 2 * kTimeout + std::chrono::seconds(5));
}

// A server that keeps reading, however slowly, takes a request of any size:
// the deadline restarts with every byte taken. Here it takes 128 KiB every
// 40 ms, and the buffers of both ends hold about as much, so the 16 MiB
// request spends some five seconds, two and a half time-outs, being written,
// and goes through whole; each pause is a fiftieth of the time-out, and what
// the buffers hold when its last byte is written reaches the server well
// within it.
TEST(MarrowTransport, ASlowReaderTakesARequestOfAnySize) {
  const std::string value(std::size_t{16} << 20, 'v');
  const std::array<std::string_view, 3> args = {"SET", "k", value};
  std::string request;
  resp::encode_command(args, request);
  FakeServer server([&](FakeSession& s) {
    EXPECT_TRUE(s.read_slowly(request.size(), std::size_t{128} << 10, std::chrono::milliseconds(40)) == request);
    s.send("+OK\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  server.receive_buffer(64 << 10);
  auto conn = MarrowConn::open("127.0.0.1", server.port(), std::chrono::seconds(2));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  test::limit_send_buffers(server.port(), 64 << 10);
  auto reply = conn->command(args);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(json::write(*reply), R"("OK")");
}

}  // namespace
}  // namespace halden::app
