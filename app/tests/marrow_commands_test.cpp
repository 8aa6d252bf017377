// The eight Marrow commands through the command handler against a real
// redis-server started for each test (redis_server.h).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "app_test_support.h"
#include "base/text_scan.h"
#include "base64.h"
#include "marrow_fake_server.h"
#include "redis_server.h"
#include "slow_proxy.h"
#include "unique_fd.h"

namespace halden::app {
namespace {

using test::outcome;

class MarrowCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = test::RedisServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    detail_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  std::string connect_args() const {
    return R"({"host": "127.0.0.1", "port": )" + std::to_string(server_->port()) + "}";
  }
  void connect() {
    ASSERT_EQ(outcome(state_, "marrow_connect", connect_args()).substr(0, 3), "ok ");
  }
  // marrow_exec with `args` written as a JSON array.
  std::string exec(std::string_view args) {
    return outcome(state_, "marrow_exec", R"({"args": )" + std::string(args) + "}");
  }
  std::string get(std::string_view key) {
    return outcome(state_, "marrow_get", json::write(Json(JsonObject{{"key", Json(key)}})));
  }

  // A command on a connection of the test's own, its reply with its bytes:
  // what the server holds, unseen by the commands under test.
  resp::Reply direct(std::vector<std::string_view> args) {
    if (!direct_) {
      auto conn = MarrowConn::open("127.0.0.1", server_->port());
      EXPECT_TRUE(conn.has_value());
      if (!conn) return {};
      direct_.emplace(std::move(*conn));
    }
    auto r = direct_->exchange(args);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? std::move(*r) : resp::Reply{};
  }
  std::string bytes_of(std::string_view key) { return direct({"GET", key}).bytes; }
  // A JSON object of arguments from members whose values are JSON texts.
  static std::string object(std::vector<std::pair<std::string_view, std::string>> members) {
    std::string out = "{";
    for (const auto& [k, v] : members) out += (out.size() > 1 ? ", \"" : "\"") + std::string(k) + "\": " + v;
    return out + "}";
  }
  // The value at JSON Pointer `ptr`, null when there is none.
  static const Json& at(const Json& v, std::string_view ptr) {
    static const Json kNone;
    const Json* found = v.pointer(ptr);
    return found != nullptr ? *found : kNone;
  }
  static std::string b64(std::string_view bytes) { return "\"" + base64::encode(bytes) + "\""; }

  std::unique_ptr<test::RedisServer> server_;
  std::optional<MarrowConn> direct_;
  std::string detail_;
  AppState state_;  // after the server: it disconnects first
};

TEST_F(MarrowCommands, ConnectStatusAndDisconnect) {
  EXPECT_EQ(outcome(state_, "marrow_status"), R"(ok {"connected":false})");
  EXPECT_EQ(outcome(state_, "marrow_disconnect"), "ok null");
  EXPECT_EQ(outcome(state_, "marrow_connect", connect_args()),
            R"(ok {"connected":true,"detail":")" + detail_ + R"(","dbsize":0})");
  EXPECT_EQ(outcome(state_, "marrow_status"),
            R"(ok {"connected":true,"detail":")" + detail_ + "\"}");
  EXPECT_EQ(outcome(state_, "marrow_set_string", R"({"key": "a", "value": "1"})"), R"(ok "OK")");
  // A second connect replaces the first; the host stays as it was typed.
  EXPECT_EQ(outcome(state_, "marrow_connect",
                    R"({"host": "localhost", "port": )" + std::to_string(server_->port()) + "}"),
            R"(ok {"connected":true,"detail":"localhost:)" + std::to_string(server_->port()) +
                R"(","dbsize":1})");
  EXPECT_EQ(exec(R"(["GET", "a"])"), R"(ok "1")");
  EXPECT_EQ(outcome(state_, "marrow_disconnect"), "ok null");
  EXPECT_EQ(outcome(state_, "marrow_disconnect"), "ok null");
  EXPECT_EQ(outcome(state_, "marrow_status"), R"(ok {"connected":false})");
}

TEST_F(MarrowCommands, WithoutAConnection) {
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"marrow_scan", R"({"cursor": "0", "pattern": ""})"},
           {"marrow_get", R"({"key": "k"})"},
           {"marrow_set_string", R"({"key": "k", "value": "v"})"},
           {"marrow_del", R"({"key": "k"})"},
           {"marrow_exec", R"({"args": ["PING"]})"}}) {
    EXPECT_EQ(outcome(state_, name, args), "error not connected") << name;
  }
  EXPECT_EQ(exec("[]"), "error empty command");
  connect();
  EXPECT_EQ(exec("[]"), "error empty command");
  EXPECT_EQ(exec(R"(["PING"])"), R"(ok "PONG")");
}

TEST_F(MarrowCommands, EveryTypeReadByGet) {
  connect();
  EXPECT_EQ(outcome(state_, "marrow_set_string", R"({"key": "s", "value": "caf\u00e9"})"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["RPUSH", "l", "x", "y", "x"])"), "ok 3");
  EXPECT_EQ(exec(R"(["HSET", "h", "a", "1", "b", "2"])"), "ok 2");
  EXPECT_EQ(exec(R"(["SADD", "st", "only"])"), "ok 1");
  EXPECT_EQ(exec(R"(["ZADD", "z", "2.5", "m2", "1", "m1"])"), "ok 2");
  EXPECT_EQ(exec(R"(["XADD", "stream", "1-1", "f", "v"])"), R"(ok "1-1")");
  EXPECT_EQ(exec(R"(["SETBIT", "bin", "0", "1"])"), "ok 0");  // the byte 0x80

  EXPECT_EQ(get("s"), "ok {\"type\":\"string\",\"ttl\":-1,\"value\":{\"kind\":\"string\",\"value\":\"caf\xC3\xA9\"}}");
  EXPECT_EQ(get("l"), R"(ok {"type":"list","ttl":-1,"value":{"kind":"list","value":["x","y","x"]}})");
  EXPECT_EQ(get("h"),
            R"(ok {"type":"hash","ttl":-1,"value":{"kind":"hash","value":[["a","1"],["b","2"]]}})");
  EXPECT_EQ(get("st"), R"(ok {"type":"set","ttl":-1,"value":{"kind":"set","value":["only"]}})");
  EXPECT_EQ(get("z"),
            R"(ok {"type":"zset","ttl":-1,"value":{"kind":"zset","value":[["m1","1"],["m2","2.5"]]}})");
  EXPECT_EQ(get("stream"), R"(ok {"type":"stream","ttl":-1,"value":{"kind":"none","value":null}})");
  EXPECT_EQ(get("missing"), R"(ok {"type":"none","ttl":-2,"value":{"kind":"none","value":null}})");
  // The byte 0x80 is no UTF-8: shown as U+FFFD, and noted with its length.
  EXPECT_EQ(get("bin"),
            "ok {\"type\":\"string\",\"ttl\":-1,\"value\":{\"kind\":\"string\",\"value\":\"\xEF\xBF\xBD\","
            "\"binary\":[{\"at\":\"\",\"length\":1}]}}");

  // A lifetime, and its removal.
  EXPECT_EQ(exec(R"(["EXPIRE", "l", "1000"])"), "ok 1");
  auto with_ttl = test::run(state_, "marrow_get", R"({"key": "l"})");
  ASSERT_TRUE(with_ttl && *with_ttl);
  const auto ttl = (**with_ttl)["ttl"].as_i64();
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl, 0);
  EXPECT_LE(*ttl, 1000);
  EXPECT_EQ(exec(R"(["PERSIST", "l"])"), "ok 1");
  EXPECT_EQ(get("l"), R"(ok {"type":"list","ttl":-1,"value":{"kind":"list","value":["x","y","x"]}})");
}

// The edits the browser sends through marrow_exec, and DEL.
TEST_F(MarrowCommands, EditsThroughExecAndDel) {
  connect();
  EXPECT_EQ(exec(R"(["SET", "k", "v"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["HSET", "h", "f", "1"])"), "ok 1");
  EXPECT_EQ(exec(R"(["HDEL", "h", "f"])"), "ok 1");
  EXPECT_EQ(exec(R"(["ZADD", "z", "0", "m"])"), "ok 1");
  EXPECT_EQ(exec(R"(["ZREM", "z", "m"])"), "ok 1");
  EXPECT_EQ(exec(R"(["RPUSH", "l", "a"])"), "ok 1");
  EXPECT_EQ(exec(R"(["LPUSH", "l", "b"])"), "ok 2");
  EXPECT_EQ(exec(R"(["LSET", "l", "0", "c"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["LREM", "l", "1", "a"])"), "ok 1");
  EXPECT_EQ(exec(R"(["SADD", "s", "m"])"), "ok 1");
  EXPECT_EQ(exec(R"(["SREM", "s", "m"])"), "ok 1");
  EXPECT_EQ(exec(R"(["RENAME", "k", "k2"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["GET", "k2"])"), R"(ok "v")");
  EXPECT_EQ(exec(R"(["GET", "k"])"), "ok null");
  EXPECT_EQ(exec(R"(["LRANGE", "l", "0", "-1"])"), R"(ok ["c"])");
  EXPECT_EQ(exec(R"(["LRANGE", "nothing", "0", "-1"])"), "ok []");
  EXPECT_EQ(outcome(state_, "marrow_del", R"({"key": "k2"})"), "ok 1");
  EXPECT_EQ(outcome(state_, "marrow_del", R"({"key": "k2"})"), "ok 0");
}

// Server errors are the server's texts, and the connection goes on, in step:
// an error inside a transaction's reply does not leave the rest of that
// reply to be read as the next answer.
TEST_F(MarrowCommands, ServerErrorsKeepTheConnection) {
  connect();
  EXPECT_EQ(exec(R"(["SET", "k", "v"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["LPUSH", "k", "x"])"),
            "error WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(exec(R"(["NO-SUCH-COMMAND"])").substr(0, 30), "error ERR unknown command 'NO-");
  EXPECT_EQ(outcome(state_, "marrow_get", R"({"key": "k"})"),
            R"(ok {"type":"string","ttl":-1,"value":{"kind":"string","value":"v"}})");
  EXPECT_EQ(exec(R"(["MULTI"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["SET", "n", "1"])"), R"(ok "QUEUED")");
  EXPECT_EQ(exec(R"(["INCR", "k"])"), R"(ok "QUEUED")");
  EXPECT_EQ(exec(R"(["INCR", "n"])"), R"(ok "QUEUED")");
  EXPECT_EQ(exec(R"(["EXEC"])"), "error ERR value is not an integer or out of range");
  EXPECT_EQ(exec(R"(["GET", "n"])"), R"(ok "2")");
  EXPECT_EQ(outcome(state_, "marrow_status"),
            R"(ok {"connected":true,"detail":")" + detail_ + "\"}");
}

// A command the server answers only after the read time-out may still have
// been carried out: the command says its outcome is unknown, the connection
// is closed (its late reply never read as another answer), and the change is
// there once the server wakes. Here the server sleeps inside the transaction
// that sets the value, after setting it.
TEST_F(MarrowCommands, ATimedOutCommandHasAnUnknownOutcomeAndClosesTheConnection) {
  state_.marrow.read_timeout = std::chrono::milliseconds(200);
  connect();
  EXPECT_EQ(exec(R"(["MULTI"])"), R"(ok "OK")");
  EXPECT_EQ(exec(R"(["SET", "k", "v!"])"), R"(ok "QUEUED")");
  EXPECT_EQ(exec(R"(["DEBUG", "SLEEP", "0.6"])"), R"(ok "QUEUED")");
  EXPECT_EQ(exec(R"(["EXEC"])"),
            "error no reply within 200 ms: the command's outcome is unknown (the server may have carried it out, or "
            "may still); the connection was closed");
  EXPECT_EQ(outcome(state_, "marrow_status"),
            R"(ok {"connected":false,"lost":"no reply within 200 ms: the command's outcome is )"
            R"(unknown (the server may have carried it out, or may still); the connection was )"
            R"(closed"})");
  EXPECT_EQ(exec(R"(["GET", "k"])"), "error not connected");
  // Answered once the server wakes: the change was made.
  EXPECT_EQ(bytes_of("k"), "v!");
  connect();
  EXPECT_EQ(exec(R"(["GET", "k"])"), R"(ok "v!")");
}

// A server that has stopped reading (its process stopped) takes no more of a
// request: the write fails when nothing more of it is taken or sent within
// the time-out, whether the buffers between are full before the client's
// system has taken it (16 MiB) or that system holds it whole, unsent (1 MiB
// behind a client's send buffer asked for at 4 MiB; where the system caps
// the buffer at net.core.wmem_max, 416 KiB on a stock kernel, half the
// buffer read back instead). The command was not carried
// out, since the server never had the request whole, and the connection is
// closed, the status naming why. Once the server goes on and has read to the
// end of the closed connection, the key is still not there. A watchdog lets
// the server go on after 60 s, should the write wait for it.
TEST_F(MarrowCommands, ARequestTheServerDoesNotReadFailsWithinTheTimeOut) {
  state_.marrow.read_timeout = std::chrono::milliseconds(300);
  const std::string lost =
      "the request could not be written within 300 ms: the command did not reach the server whole and "
      "was not carried out; the connection was closed";
  // The request's size, and the client's send buffer asked for (0: the
  // system's). With a buffer, the request is sized below the buffer given, so
  // that the client's system takes it whole.
  const std::pair<std::size_t, int> cases[] = {{std::size_t{16} << 20, 0}, {std::size_t{1} << 20, 4 << 20}};
  for (auto [size, send_buffer] : cases) {
    SCOPED_TRACE(send_buffer);
    connect();
    if (send_buffer != 0) {
      const int given = test::limit_send_buffers(server_->port(), send_buffer);
      size = std::min(size, static_cast<std::size_t>(given) / 2);
      // Above the 64 KiB a request is handed over whole in, so its last byte is held back.
      ASSERT_GT(size, std::size_t{64} << 10) << given;
    }
    std::promise<void> done;
    std::thread watchdog([this, ended = done.get_future()] {
      ended.wait_for(std::chrono::seconds(60));
      server_->resume();
    });
    server_->pause();
    const auto start = std::chrono::steady_clock::now();
    const std::string value(size, 'x');
    const std::string saved =
        outcome(state_, "marrow_set_string",
                json::write(Json(JsonObject{{"key", Json("k")}, {"value", Json(value)}})));
    const auto waited = std::chrono::steady_clock::now() - start;
    done.set_value();
    watchdog.join();
    EXPECT_EQ(saved, "error " + lost);
    // Well before the watchdog resumes the server (a save that waited for it
    // would have succeeded); the bound is loose because a sanitizer build takes
    // seconds just to build and encode the 16 MiB request.
    EXPECT_LT(waited, std::chrono::seconds(45));
    EXPECT_EQ(outcome(state_, "marrow_status"), R"(ok {"connected":false,"lost":")" + lost + "\"}");
    EXPECT_EQ(exec(R"(["PING"])"), "error not connected");
    // The server lists the closed connection until it has read to its end.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::ranges::count(direct({"CLIENT", "LIST"}).bytes, '\n') > 1 &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::ranges::count(direct({"CLIENT", "LIST"}).bytes, '\n'), 1);
    EXPECT_EQ(direct({"EXISTS", "k"}).integer, 0);
  }
  connect();
  EXPECT_EQ(outcome(state_, "marrow_status"),
            R"(ok {"connected":true,"detail":")" + detail_ + "\"}");
  EXPECT_EQ(outcome(state_, "marrow_disconnect"), "ok null");
  EXPECT_EQ(outcome(state_, "marrow_status"), R"(ok {"connected":false})");
}

// A server that keeps reading, however slowly, takes a save that its system
// and the client's hold for longer than the time-out: the wait for the reply
// starts once the request has left the client's socket. Here the proxy reads
// 16 KiB every 20 ms and the save is of 3 MiB: about four seconds, four
// time-outs, most of it after the client's system has taken the request
// whole.
TEST_F(MarrowCommands, ASlowServerThatKeepsReadingTakesASaveLongerThanTheTimeOut) {
  test::SlowProxy proxy(server_->port(), 16 << 10, std::chrono::milliseconds(20));
  state_.marrow.read_timeout = std::chrono::seconds(1);
  ASSERT_EQ(outcome(state_, "marrow_connect", proxy.connect_args()).substr(0, 3), "ok ");
  std::string value(std::size_t{3} << 20, 'x');
  for (std::size_t i = 0; i < value.size(); i += 4096) value[i] = static_cast<char>('a' + i / 4096 % 26);
  EXPECT_EQ(outcome(state_, "marrow_set_string",
                    json::write(Json(JsonObject{{"key", Json("slow")}, {"value", Json(value)}}))),
            R"(ok "OK")");
  EXPECT_TRUE(bytes_of("slow") == value);
}

// SCAN pages through every key exactly once, with and without a pattern.
TEST_F(MarrowCommands, ScanPaging) {
  connect();
  std::string mset = R"(["MSET")";
  for (int i = 0; i < 1000; ++i) mset += ", \"user:" + std::to_string(i) + "\", \"v\"";
  for (int i = 0; i < 200; ++i) mset += ", \"other:" + std::to_string(i) + "\", \"v\"";
  EXPECT_EQ(exec(mset + "]"), R"(ok "OK")");

  auto scan_all = [&](std::string_view pattern) {
    std::multiset<std::string> keys;
    std::string cursor = "0";
    int pages = 0;
    do {
      auto r = test::run(state_, "marrow_scan",
                         json::write(Json(JsonObject{{"cursor", Json(cursor)}, {"pattern", Json(pattern)}})));
      EXPECT_TRUE(r && *r);
      if (!r || !*r) break;
      cursor = std::string((**r)["cursor"].as_string());
      for (const Json& k : (**r)["keys"].as_array()) keys.insert(std::string(k.as_string()));
      ++pages;
    } while (cursor != "0" && pages < 1000);
    EXPECT_GT(pages, 1);  // COUNT 300 over 1,200 keys takes several pages
    return keys;
  };
  const auto all = scan_all("");
  EXPECT_EQ(all.size(), 1200u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 1200u);
  const auto users = scan_all("user:*");
  EXPECT_EQ(users.size(), 1000u);
  EXPECT_TRUE(std::all_of(users.begin(), users.end(), [](const std::string& k) { return k.starts_with("user:"); }));
}

TEST_F(MarrowCommands, ConnectFailsWithPingErrorAndKeepsTheHeldConnection) {
  // A server that wants a password refuses the PING of a new connection.
  connect();
  EXPECT_EQ(exec(R"(["CONFIG", "SET", "requirepass", "secret"])"), R"(ok "OK")");
  EXPECT_EQ(outcome(state_, "marrow_connect", connect_args()),
            "error NOAUTH Authentication required.");
  // The held connection was opened before the password: it still answers.
  EXPECT_EQ(exec(R"(["PING"])"), R"(ok "PONG")");
  EXPECT_EQ(outcome(state_, "marrow_status"),
            R"(ok {"connected":true,"detail":")" + detail_ + "\"}");
}

// Bytes that are not UTF-8, in values and in key names, through every action
// the browser offers on them: the page gets each key's own bytes (base64) and
// sends them back (`key_base64`, `args_base64`), and a value it cannot show
// exactly is noted, so that nothing it writes is the U+FFFD text it was shown.
TEST_F(MarrowCommands, BinaryValuesAndKeyNamesStayExact) {
  connect();
  const std::string value("ab\xFF\xFE\x00" "cd", 7);
  const std::string name("bin\xFFkey", 7);
  const std::string lossy_name = text_scan::utf8_lossy(name);
  direct({"SET", "binval", value});
  direct({"HSET", name, "text", "plain", std::string("f\xC0", 2), "v", "g", std::string("\xE9t\xE9", 3)});
  direct({"RPUSH", "blist", "a", std::string("\xFF", 1), "c"});
  direct({"SET", "ttlbin", value, "EX", "3600"});

  // The scan lists the names as text and gives the bytes of the one that is
  // not UTF-8.
  auto scanned = test::run(state_, "marrow_scan", R"({"cursor": "0", "pattern": "*"})");
  ASSERT_TRUE(scanned && *scanned);
  const Json& keys = at(**scanned, "/keys");
  std::size_t index = keys.size();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys.at(i)->as_string() == lossy_name) index = i;
  }
  ASSERT_LT(index, keys.size());
  EXPECT_EQ(json::write(at(**scanned, "/binary_keys")),
            R"([{"at":)" + std::to_string(index) + R"(,"base64":)" + b64(name) + "}]");

  // Reading: a string not UTF-8 is noted with its length (also when read for
  // a page), and so is every field, value or element that is not.
  EXPECT_EQ(get("binval"), "ok {\"type\":\"string\",\"ttl\":-1,\"value\":{\"kind\":\"string\",\"value\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD\\u0000cd\","
                           "\"binary\":[{\"at\":\"\",\"length\":7}]}}");
  EXPECT_EQ(outcome(state_, "marrow_get", R"({"key": "binval", "offset": 0, "count": 50})"),
            "ok {\"type\":\"string\",\"ttl\":-1,\"value\":{\"kind\":\"string\",\"value\":\"ab\xEF\xBF\xBD\xEF\xBF\xBD\\u0000cd\","
            "\"length\":7,\"binary\":[{\"at\":\"\",\"length\":7}]}}");
  const std::string by_bytes = object({{"key", json::write(Json(lossy_name))}, {"key_base64", b64(name)}});
  EXPECT_EQ(outcome(state_, "marrow_get", by_bytes),
            "ok {\"type\":\"hash\",\"ttl\":-1,\"value\":{\"kind\":\"hash\",\"value\":[[\"text\",\"plain\"],[\"f\xEF\xBF\xBD\",\"v\"],"
            "[\"g\",\"\xEF\xBF\xBDt\xEF\xBF\xBD\"]],\"binary\":[{\"at\":\"/1/0\",\"length\":2},{\"at\":\"/2/1\",\"length\":3}]}}");
  EXPECT_EQ(outcome(state_, "marrow_get", R"({"key": "blist", "offset": 1, "count": 2})"),
            "ok {\"type\":\"list\",\"ttl\":-1,\"value\":{\"kind\":\"list\",\"value\":[\"\xEF\xBF\xBD\",\"c\"],\"offset\":1,\"total\":3,"
            "\"binary\":[{\"at\":\"/0\",\"length\":1}]}}");
  // The U+FFFD name is another key, which does not exist.
  EXPECT_EQ(outcome(state_, "marrow_get", object({{"key", json::write(Json(lossy_name))}})),
            R"(ok {"type":"none","ttl":-2,"value":{"kind":"none","value":null}})");

  // What the page still offers: a time to live set and removed, edits of the
  // text members of a key named by its bytes, the exact field's removal, a
  // push to the list, a save of a text value under the key's own name.
  const std::string key_arg = R"(, "args_base64": [null, )" + b64(name);
  for (const std::string& args : std::vector<std::string>{
           R"({"args": ["EXPIRE", "x", "600"])" + key_arg + R"(, null]})",
           R"({"args": ["PERSIST", "x"])" + key_arg + "]}",
           R"({"args": ["HSET", "x", "text", "changed"])" + key_arg + R"(, null, null]})",
           R"({"args": ["HDEL", "x", "g"])" + key_arg + R"(, null]})",
           R"({"args": ["EXPIRE", "binval", "600"]})",
           R"({"args": ["PERSIST", "binval"]})",
           R"({"args": ["RPUSH", "blist", "d"]})",
           R"({"args": ["LSET", "blist", "0", "A"]})",
       }) {
    EXPECT_EQ(outcome(state_, "marrow_exec", args).substr(0, 3), "ok ") << args;
  }
  EXPECT_EQ(bytes_of("binval"), value);
  const resp::Reply hash = direct({"HGETALL", name});
  ASSERT_EQ(hash.items.size(), 4u);
  EXPECT_EQ(direct({"HGET", name, std::string("f\xC0", 2)}).bytes, "v");
  EXPECT_EQ(direct({"HGET", name, "text"}).bytes, "changed");
  const resp::Reply list = direct({"LRANGE", "blist", "0", "-1"});
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.items[1].bytes, "\xFF");
  EXPECT_EQ(direct({"EXISTS", lossy_name}).integer, 0);

  // Deleting by the bytes removes that key, and only it.
  direct({"SET", lossy_name, "a text key with U+FFFD"});
  EXPECT_EQ(outcome(state_, "marrow_del", by_bytes), "ok 1");
  EXPECT_EQ(direct({"EXISTS", name}).integer, 0);
  EXPECT_EQ(bytes_of(lossy_name), "a text key with U+FFFD");
  EXPECT_EQ(bytes_of("ttlbin"), value);

  // Arguments that are not base64, or a list of the wrong length, are refused
  // before anything is sent.
  EXPECT_EQ(outcome(state_, "marrow_del", R"({"key": "binval", "key_base64": "*"})"),
            "error invalid argument `key_base64` of command `marrow_del`: invalid base64: Invalid symbol 42, offset 0.");
  EXPECT_EQ(outcome(state_, "marrow_exec", R"({"args": ["DEL", "binval"], "args_base64": [null]})"),
            "error invalid argument `args_base64` of command `marrow_exec`: not as long as `args`");
  EXPECT_EQ(outcome(state_, "marrow_exec", R"({"args": ["DEL", "binval"], "args_base64": [null, 5]})"),
            "error invalid argument `args_base64` of command `marrow_exec`: element 1: found a number, expected a base64 string or null");
  EXPECT_EQ(bytes_of("binval"), value);
}

// Saving a string as the browser does keeps the key's time to live.
TEST_F(MarrowCommands, SavingAStringKeepsItsTimeToLive) {
  connect();
  direct({"SET", "ttlkey", "v", "EX", "3600"});
  EXPECT_EQ(exec(R"(["SET", "ttlkey", "v!", "KEEPTTL"])"), R"(ok "OK")");
  EXPECT_EQ(bytes_of("ttlkey"), "v!");
  const std::int64_t ttl = direct({"TTL", "ttlkey"}).integer;
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);
  // Without a time to live there is none after.
  direct({"SET", "plain", "v"});
  EXPECT_EQ(exec(R"(["SET", "plain", "w", "KEEPTTL"])"), R"(ok "OK")");
  EXPECT_EQ(direct({"TTL", "plain"}).integer, -1);
}

// A page of each type: the elements from the offset, the total, and a
// string cut at 256 KiB without splitting a character.
TEST_F(MarrowCommands, PagesOfBigValues) {
  connect();
  std::vector<std::string> list = {"RPUSH", "l"}, hash = {"HSET", "h"}, set = {"SADD", "s"}, zset = {"ZADD", "z"};
  for (int i = 0; i < 1000; ++i) {
    list.push_back("e" + std::to_string(i));
    hash.insert(hash.end(), {"f" + std::to_string(i), "v" + std::to_string(i)});
    set.push_back("m" + std::to_string(i));
    zset.insert(zset.end(), {std::to_string(i), "z" + std::to_string(i)});
  }
  for (const auto* cmd : {&list, &hash, &set, &zset}) direct(std::vector<std::string_view>(cmd->begin(), cmd->end()));

  auto page = [&](std::string_view key, int offset, int count) {
    auto r = test::run(state_, "marrow_get",
                       object({{"key", json::write(Json(key))}, {"offset", std::to_string(offset)}, {"count", std::to_string(count)}}));
    EXPECT_TRUE(r && *r);
    return r && *r ? at(**r, "/value") : Json();
  };
  EXPECT_EQ(json::write(page("l", 998, 5)), R"({"kind":"list","value":["e998","e999"],"offset":998,"total":1000})");
  EXPECT_EQ(json::write(page("l", 1000, 5)), R"({"kind":"list","value":[],"offset":1000,"total":1000})");
  EXPECT_EQ(json::write(page("z", 10, 2)), R"({"kind":"zset","value":[["z10","10"],["z11","11"]],"offset":10,"total":1000})");
  EXPECT_EQ(json::write(page("l", 0, 0)), R"({"kind":"list","value":[],"offset":0,"total":1000})");

  // Hashes and sets: the pages, one after another, hold every member once.
  for (const std::string_view key : {"h", "s"}) {
    std::set<std::string> seen;
    for (int offset = 0; offset < 1000; offset += 300) {
      const Json v = page(key, offset, 300);
      EXPECT_EQ(at(v, "/total").as_u64(), 1000u);
      EXPECT_EQ(at(v, "/value").size(), std::min(300u, 1000u - offset));
      for (std::size_t i = 0; i < at(v, "/value").size(); ++i) {
        seen.insert(json::write(*at(v, "/value").at(i)));
      }
    }
    EXPECT_EQ(seen.size(), 1000u) << key;
  }
  EXPECT_EQ(json::write(page("h", 5000, 10)), R"({"kind":"hash","value":[],"offset":5000,"total":1000})");

  // A string over 256 KiB: its first 256 KiB, less the start of a character
  // that the cut would split.
  std::string big(262'143, 'x');
  big += "\xC3\xA9tail";
  direct({"SET", "big", big});
  const Json v = page("big", 0, 50);
  EXPECT_EQ(at(v, "/value").as_string(), std::string(262'143, 'x'));
  EXPECT_EQ(at(v, "/length").as_u64(), big.size());
  EXPECT_TRUE(at(v, "/cut").as_bool());
  EXPECT_EQ(v.pointer("/binary"), nullptr);
  // One that is not UTF-8 is noted with its whole length, not the length of
  // the start read.
  const std::string bytes(300'000, '\xFF');
  direct({"SET", "bin", bytes});
  const Json b = page("bin", 0, 50);
  EXPECT_EQ(json::write(*b.pointer("/binary")), R"([{"at":"","length":300000}])");
  EXPECT_EQ(at(b, "/length").as_u64(), 300'000u);
  EXPECT_TRUE(at(b, "/cut").as_bool());
  // Read whole without a page, as before.
  auto whole = test::run(state_, "marrow_get", R"({"key": "big"})");
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(at(**whole, "/value/value").as_string(), big);
  EXPECT_EQ(json::write(page("missing", 0, 10)), R"({"kind":"none","value":null})");
}

}  // namespace
}  // namespace halden::app
