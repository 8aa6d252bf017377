// The eight Marrow commands through the command handler against a real
// redis-server started for each test (redis_server.h).
#include <algorithm>
#include <set>

#include "app_test_support.h"
#include "redis_server.h"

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

  std::unique_ptr<test::RedisServer> server_;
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
  EXPECT_EQ(get("bin"),
            "ok {\"type\":\"string\",\"ttl\":-1,\"value\":{\"kind\":\"string\",\"value\":\"\xEF\xBF\xBD\"}}");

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

}  // namespace
}  // namespace halden::app
