#include "fake_remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base64.h"
#include "scram.h"

namespace halden::app::test {

namespace {

using Error = std::string;

// ---- frames -------------------------------------------------------------------------

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. Partial sends loop until everything is written, and EINTR is retried.
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

bool read_all(int fd, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

// The header is little-endian. For example, 300 becomes the bytes 0x2C, 0x01, 0x00, 0x00.
std::string frame_header(std::uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

std::string frame(std::string_view payload) {
  return frame_header(static_cast<std::uint32_t>(payload.size())) + std::string(payload);
}

// One request frame's payload; nothing at the end of the stream or on a fault.
std::optional<std::string> read_request(int fd) {
  unsigned char h[4];
  if (!read_all(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const std::uint32_t n = std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) |
                          (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 24);
  // Lengths above 2^30 are refused before allocating, which ends the connection.
  if (n > (1u << 30)) return std::nullopt;
  std::string payload(n, '\0');
  if (!read_all(fd, payload.data(), n)) return std::nullopt;
  return payload;
}

Json refusal(std::string_view error) {
  return Json(JsonObject{{"ok", Json(false)}, {"error", Json(error)}});
}

Json auth_reply(std::string payload) {
  return Json(JsonObject{{"ok", Json(true)}, {"data", Json(JsonObject{{"payload", Json(payload)}})}});
}

// 18 random bytes encode to 24 base64 characters with no padding.
std::string random_b64(std::size_t n) {
  std::vector<std::uint8_t> raw(n);
  crypto::random_bytes(raw.data(), raw.size());
  return base64::encode(raw);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string unescape_username(std::string_view s) {
  return replace_all(replace_all(std::string(s), "=2C", ","), "=3D", "=");
}

// The value of attribute `name` ("n", "r", ...) in a comma-separated message.
std::optional<std::string> attribute(std::string_view message, char name) {
  // Parts are split on commas, and the first part starting with the letter followed by '=' wins.
  // For example, in "n=u,r=abc" with 'r', the result is "abc". The <= bound also checks a final
  // empty part before the loop ends.
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find(',', start);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view part = message.substr(start, end - start);
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// ---- the script ------------------------------------------------------------------------

struct FakeRemoteServer::Script {
  // match: each key must equal the request's value. times: optional cap on uses. used: counted
  // under mu_ and shared by all connections. late: the frame goes out just before the next request
  // on that connection is answered. held: the reply waits for release(). close_before/close_after:
  // close without replying, or right after replying.
  struct Rule {
    Json match;
    std::optional<std::uint64_t> times;
    std::uint64_t used = 0;
    std::string frame;  // what is sent (empty with hang or close before)
    bool late = false;
    bool held = false;
    bool hang = false;
    bool close_before = false;
    bool close_after = false;
  };
  // reject refuses every authenticate with its text. server_first and server_final replace the
  // generated messages. When required is false, commands are served without a login. Only the
  // derived keys are kept, not the password.
  struct Auth {
    std::string username;
    bool required = true;
    std::optional<std::string> reject;
    std::optional<std::string> server_first;
    std::optional<std::string> server_final;
    std::string salt_b64;
    std::uint32_t iterations = 4096;
    scram::Digest stored_key{};
    scram::Digest server_key{};
  };

  std::optional<Auth> auth;
  std::vector<Rule> rules;
  std::string fallback;  // a whole frame
};

// id is 1-based in arrival order. closed is set under mu_ once serve has closed fd, and thread
// runs serve.
struct FakeRemoteServer::Conn {
  int id = 0;
  int fd = -1;
  bool closed = false;
  std::thread thread;
};

namespace {

// An absent key gives nullopt and leaves error untouched. A key that is not text gives nullopt and
// overwrites error, so the last failure is the one reported.
std::optional<std::string> optional_text(const Json& obj, std::string_view key, Error& error) {
  const Json* v = obj.get(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    error = std::string(key) + " must be a text";
    return std::nullopt;
  }
  return std::string(v->as_string());
}

}  // namespace

std::expected<std::unique_ptr<FakeRemoteServer>, std::string> FakeRemoteServer::start(
    const Json& script, std::uint16_t port) {
  if (!script.is_object()) return std::unexpected(std::string("script: not a JSON object"));
  auto parsed = std::make_unique<Script>();
  Error error;

  if (const Json* a = script.get("auth"); a != nullptr) {
    if (!a->is_object()) return std::unexpected(std::string("script: auth must be an object"));
    Script::Auth auth;
    auto user = optional_text(*a, "username", error);
    auto password = optional_text(*a, "password", error);
    // Both must be present text. If either is a non-text value, the message names it instead of
    // the generic one.
    if (!user || !password) {
      return std::unexpected("script: auth: " + (error.empty() ? "username and password are required" : error));
    }
    auth.username = *user;
    auth.reject = optional_text(*a, "reject", error);
    auth.server_first = optional_text(*a, "server_first", error);
    auth.server_final = optional_text(*a, "server_final", error);
    auth.salt_b64 = optional_text(*a, "salt", error).value_or("W22ZaJ0SNY7soEsUEjb6gQ==");
    if (const auto it = a->get_u64("iterations")) auth.iterations = static_cast<std::uint32_t>(*it);
    if (const auto req = a->get_bool("required")) auth.required = *req;
    // Failures from the optional texts above are only reported here, after all of them have been
    // read.
    if (!error.empty()) return std::unexpected("script: auth: " + error);
    auto salt = base64::decode(auth.salt_b64);
    if (!salt) return std::unexpected("script: auth: salt: " + salt.error());
    // The server keeps only the keys, as a real server stores them.
    scram::Digest salted = scram::salted_password(*password, *salt, auth.iterations);
    // stored_key = SHA-256(HMAC(salted, "Client Key")) and server_key = HMAC(salted, "Server
    // Key"), so proofs can be checked without the password.
    auth.stored_key = scram::sha256(scram::hmac256(salted, "Client Key"));
    auth.server_key = scram::hmac256(salted, "Server Key");
    parsed->auth = std::move(auth);
  }

  if (const Json* rules = script.get("rules"); rules != nullptr) {
    if (!rules->is_array()) return std::unexpected(std::string("script: rules must be an array"));
    std::size_t index = 0;
    for (const Json& r : rules->as_array()) {
      const std::string where = "script: rules[" + std::to_string(index++) + "]: ";
      if (!r.is_object()) return std::unexpected(where + "not an object");
      Script::Rule rule;
      // A missing match becomes an empty object, which matches every request.
      rule.match = r.get("match") != nullptr ? *r.get("match") : Json::object();
      if (!rule.match.is_object()) return std::unexpected(where + "match must be an object");
      if (r.get("times") != nullptr) {
        rule.times = r.get_u64("times");
        if (!rule.times) return std::unexpected(where + "times must be a count");
      }
      rule.late = r.get_bool("late").value_or(false);
      rule.held = r.get_bool("held").value_or(false);
      rule.hang = r.get_bool("hang").value_or(false);
      if (const auto close = r.get_string("close")) {
        rule.close_before = *close == "before";
        rule.close_after = *close == "after";
        if (!rule.close_before && !rule.close_after) {
          return std::unexpected(where + "close must be \"before\" or \"after\"");
        }
      }
      // A raw frame's header states `length` whatever the payload's real size. For example, length
      // 10 with payload "ab" sends a header of 10 followed by 2 bytes, producing malformed frames
      // on purpose. raw takes precedence over reply.
      if (const Json* raw = r.get("raw"); raw != nullptr) {
        const auto length = raw->get_u64("length");
        const auto payload = raw->get_string("payload");
        if (!length || *length > 0xFFFFFFFFull) return std::unexpected(where + "raw.length must be a u32");
        rule.frame = frame_header(static_cast<std::uint32_t>(*length)) + std::string(payload.value_or(""));
      } else if (const Json* reply = r.get("reply"); reply != nullptr) {
        rule.frame = frame(json::write(*reply));
      } else if (!rule.hang && !rule.close_before) {
        return std::unexpected(where + "needs reply, raw, hang or close \"before\"");
      }
      parsed->rules.push_back(std::move(rule));
    }
  }
  // The default is built into a whole frame once. Without one, unmatched requests get the refusal
  // "no rule for this request".
  const Json* fallback = script.get("default");
  parsed->fallback =
      frame(json::write(fallback != nullptr ? *fallback : refusal("no rule for this request")));

  std::unique_ptr<FakeRemoteServer> server(new FakeRemoteServer());
  server->script_ = std::move(parsed);
  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) return std::unexpected("socket: " + std::string(std::strerror(errno)));
  const int one = 1;
  (void)::setsockopt(server->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(server->listen_fd_, 64) != 0) {
    return std::unexpected("listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  // With port 0 the system picks a free port, and getsockname reads back the one actually bound.
  socklen_t len = sizeof addr;
  ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  // The acceptor starts only after listen_fd_, port_ and the script are set.
  server->acceptor_ = std::thread([s = server.get()] { s->accept_loop(); });
  return server;
}

// Any JSON or script error prints the reason and aborts, so the caller always gets a running
// server. It relies on start's default port.
std::unique_ptr<FakeRemoteServer> FakeRemoteServer::start_or_die(std::string_view script_text) {
  auto script = json::parse(script_text);
  if (!script) {
    std::fprintf(stderr, "fake server script: %s\n", script.error().to_string().c_str());
    std::abort();
  }
  auto server = start(*script);
  if (!server) {
    std::fprintf(stderr, "fake server: %s\n", server.error().c_str());
    std::abort();
  }
  return std::move(*server);
}

FakeRemoteServer::~FakeRemoteServer() {
  {
    // stopping_ is set and held replies are woken under mu_, so no waiter can miss it. shutdown
    // makes a blocked accept or recv return.
    std::lock_guard lock(mu_);
    stopping_ = true;
    released_cv_.notify_all();
    // Wakes the acceptor and every connection blocked in a read.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      if (!c->closed) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // The acceptor is joined first, so conns_ cannot grow while it is walked below.
  if (acceptor_.joinable()) acceptor_.join();
  // No connection is added once the acceptor has ended.
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
  }
  ::close(listen_fd_);
}

void FakeRemoteServer::accept_loop() {
  // accept4 runs without the lock, so the destructor can take mu_ while the acceptor is blocked in
  // it.
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // A failure other than EINTR or ECONNABORTED ends accepting for good.
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The threads of ended connections are joined as new ones arrive, so a
    // long run (the login benchmark) neither keeps every ended thread's stack
    // nor maps a new one per connection.
    for (auto& c : conns_) {
      if (c->closed && c->thread.joinable()) c->thread.join();
    }
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Conn>();
    // conns_ never shrinks, so ids stay unique and wait_closed can index by id - 1.
    conn->id = static_cast<int>(conns_.size()) + 1;
    conn->fd = fd;
    // The reference is taken before the move. The heap-held Conn keeps its address as the vector
    // grows, so the thread's &c stays valid. The thread starts while mu_ is held, and serve first
    // takes mu_ only after its first read.
    Conn& c = *conn;
    conns_.push_back(std::move(conn));
    c.thread = std::thread([this, &c] { serve(c); });
  }
}

void FakeRemoteServer::serve(Conn& conn) {
  const int fd = conn.fd;
  // The login of this connection.
  bool logged_in = false;
  // bare is the client's first message without its "n,," prefix. server_first and nonce are kept
  // for the final step.
  std::optional<std::string> bare, server_first, nonce;
  std::optional<std::string> late;  // a reply held back until the next request

  for (;;) {
    auto payload = read_request(fd);
    if (!payload) break;
    // The log callback is copied under the lock and called outside it, so a slow callback does not
    // stall other connections.
    std::function<void(const std::string&)> log;
    {
      std::lock_guard lock(mu_);
      received_.push_back({conn.id, *payload});
      log = log_;
    }
    if (log) log(std::to_string(conn.id) + " " + *payload);
    // A late frame from the previous request goes out before anything is done for this one, so the
    // client sees it one request late.
    if (late) {
      if (!write_all(fd, *late)) break;
      late.reset();
    }
    auto request = json::parse(*payload);
    if (!request) {
      // Unreadable JSON gets a refusal, and the connection stays open.
      if (!write_all(fd, frame(json::write(refusal("bad request JSON"))))) break;
      continue;
    }
    const auto cmd = request->get_string("cmd");
    const Script::Auth* auth = script_->auth ? &*script_->auth : nullptr;

    // Authentication commands are handled here only when the script has auth. Otherwise they go to
    // the rules like any request.
    if (auth != nullptr && cmd && (*cmd == "authenticate" || *cmd == "authenticate_continue")) {
      const std::string message(request->get_string("payload").value_or(""));
      Json reply;
      if (*cmd == "authenticate") {
        // A new authenticate drops any earlier login on this connection.
        logged_in = false;
        const auto user = message.starts_with("n,,") ? attribute(message.substr(3), 'n') : std::nullopt;
        const auto client_nonce = message.starts_with("n,,") ? attribute(message.substr(3), 'r') : std::nullopt;
        if (auth->reject) {
          reply = refusal(*auth->reject);
        } else if (!user || !client_nonce) {
          reply = refusal("bad message");
        } else if (unescape_username(*user) != auth->username) {
          reply = refusal("unknown user");
        } else {
          bare = message.substr(3);
          // The server nonce is the client nonce followed by 24 random characters. The
          // server_first template may use the placeholders {client_nonce} and {nonce}.
          nonce = *client_nonce + random_b64(18);
          server_first = auth->server_first
                             ? replace_all(replace_all(*auth->server_first, "{client_nonce}", *client_nonce),
                                           "{nonce}", *nonce)
                             : "r=" + *nonce + ",s=" + auth->salt_b64 + ",i=" + std::to_string(auth->iterations);
          reply = auth_reply(*server_first);
        }
      } else {
        // Everything before the last ",p=" is the message without its proof. It must repeat the
        // nonce issued on this connection.
        const std::size_t p = message.rfind(",p=");
        if (!bare || p == std::string::npos) {
          reply = refusal("bad message");
        } else if (message.substr(0, p) != "c=biws,r=" + *nonce) {
          reply = refusal("invalid nonce");
        } else {
          // The auth message joins the client's first message, the server's first message and the
          // final message without its proof. The client key is recovered as proof XOR
          // HMAC(stored_key, auth message) and is accepted only if its SHA-256 equals stored_key
          // and the proof has the digest's length.
          const std::string auth_message = *bare + "," + *server_first + "," + message.substr(0, p);
          const auto proof = base64::decode(message.substr(p + 3));
          const scram::Digest signature = scram::hmac256(auth->stored_key, auth_message);
          scram::Digest client_key{};
          if (proof && proof->size() == client_key.size()) {
            for (std::size_t i = 0; i < client_key.size(); ++i) client_key[i] = (*proof)[i] ^ signature[i];
          }
          if (!proof || proof->size() != client_key.size() || scram::sha256(client_key) != auth->stored_key) {
            reply = refusal("invalid proof");
          } else {
            logged_in = true;
            reply = auth_reply(auth->server_final
                                   ? *auth->server_final
                                   : "v=" + base64::encode(scram::hmac256(auth->server_key, auth_message)));
          }
        }
        // Every final attempt clears bare, so a second one without a new authenticate is a "bad
        // message".
        bare.reset();
      }
      if (!write_all(fd, frame(json::write(reply)))) break;
      continue;
    }

    // While login is required, every non-authentication request is refused until a proof has been
    // accepted on this connection.
    if (auth != nullptr && auth->required && !logged_in) {
      if (!write_all(fd, frame(json::write(refusal("authentication required"))))) break;
      continue;
    }

    // The chosen rule is copied under the lock so it can be acted on without holding mu_.
    Script::Rule rule;  // a copy of the chosen rule's action
    bool matched = false;
    {
      std::lock_guard lock(mu_);
      for (Script::Rule& r : script_->rules) {
        // Exhausted rules are skipped, and the first eligible rule in script order wins. Its count
        // rises under mu_, so concurrent connections share the limit.
        if (r.times && r.used >= *r.times) continue;
        bool all = true;
        for (const auto& m : r.match.as_object()) {
          const Json* v = request->get(m.key);
          if (v == nullptr || !(*v == m.value)) {
            all = false;
            break;
          }
        }
        if (!all) continue;
        ++r.used;
        rule = r;
        matched = true;
        break;
      }
    }
    // An unmatched request gets the fallback frame with every other flag false.
    if (!matched) rule.frame = script_->fallback;
    // A hanging rule never replies. It drains input until the peer closes or an error occurs, then
    // ends the connection.
    if (rule.hang) {
      char sink[4096];
      for (;;) {
        const ssize_t r = ::recv(fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EINTR)) break;
      }
      break;
    }
    if (rule.close_before) break;
    // A late frame is stored for the next request, and nothing is sent now.
    if (rule.late) {
      late = rule.frame;
      continue;
    }
    if (rule.held) {
      // The n-th held reply goes out once release() has been called n times,
      // before it came or after.
      std::unique_lock lock(mu_);
      // held_ numbers held replies across all connections.
      const std::uint64_t n = ++held_;
      released_cv_.wait(lock, [&] { return releases_ >= n || stopping_; });
      // Destruction ends the wait and the connection without sending.
      if (stopping_) break;
    }
    if (!write_all(fd, rule.frame) || rule.close_after) break;
  }

  // The descriptor is closed and marked under mu_, so the destructor never shuts down a descriptor
  // number that has already been closed, and wait_closed sees the change.
  std::lock_guard lock(mu_);
  ::close(fd);
  conn.closed = true;
  closed_cv_.notify_all();
}

// Because releases_ is a counter, a release made before the held reply arrives is kept and lets
// that reply out at once.
void FakeRemoteServer::release() {
  std::lock_guard lock(mu_);
  ++releases_;
  released_cv_.notify_all();
}

std::vector<FakeRemoteServer::Received> FakeRemoteServer::requests() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeRemoteServer::payloads() const {
  std::vector<std::string> out;
  for (const Received& r : requests()) {
    // The prefix also matches "authenticate_continue", so every login request is left out. It
    // depends on "cmd" being the first key in the request text.
    if (r.payload.starts_with(R"({"cmd":"authenticate)")) continue;
    out.push_back(r.payload);
  }
  return out;
}

int FakeRemoteServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

// n is 1-based and must be at least 1. The call also waits while connection n has not yet arrived,
// since every close notifies closed_cv_.
void FakeRemoteServer::wait_closed(int n) const {
  std::unique_lock lock(mu_);
  closed_cv_.wait(lock, [&] {
    return static_cast<int>(conns_.size()) >= n && conns_[static_cast<std::size_t>(n - 1)]->closed;
  });
}

// Only the recorded requests are cleared. Rule use counts and held counters stay.
void FakeRemoteServer::clear_requests() {
  std::lock_guard lock(mu_);
  received_.clear();
}

// The callback receives "<connection id> <payload>" for each request, from that connection's
// thread.
void FakeRemoteServer::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

}  // namespace halden::app::test
