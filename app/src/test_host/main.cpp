// halden_test_host: the application's page and commands over HTTP on
// 127.0.0.1, for browser tests.
//
//   halden_test_host [--data-root <dir>] [--no-secret-store] [--marrow-read-timeout-ms <n>]
//
// It serves the same asset table as the window (GET, no token needed) and
// answers calls the way the window's bridge does (POST /invoke with the call
// object as the body and the header X-Halden-Token: <token>, answered 200 with
// the envelope). Every request whose Host header is not 127.0.0.1:<port> or
// localhost:<port> gets 403, and so does a call without the right token. POST
// /test/dialog {"kind": "open"|"save", "result": ...} queues the answer of the
// next dialog of that kind (an empty queue answers null). "secret:*" keep
// secrets in memory ("secret:available" is false with --no-secret-store).
//
// On start it prints one line,
//   halden-test-host listening on http://127.0.0.1:<port>/?token=<token>
// and ends on SIGTERM or when its standard input closes, after dropping the
// database connection in order (`Host::finish`: within 20 s, and 20 s more
// for a Marrow request in progress). --data-root creates the directory when it is
// missing and makes it the working directory, so relative data directories
// in tests land inside it. --marrow-read-timeout-ms sets the time a Marrow
// connection made later waits for its connect to be answered, for a reply,
// or for a request to be taken (15 s otherwise), so that a test of a server
// that does not answer or read in time takes a moment. The Marrow commands
// run on a command thread of their own, as in the window (bridge.h).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "assets.h"
#include "base/allocator_settings.h"
#include "base/crypto.h"
#include "bridge.h"
#include "commands/commands.h"
#include "remote.h"
#include "state.h"
#include "test_host/http_server.h"

namespace halden::app::test_host {
namespace {

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &c, 1);
}

std::string random_token() {
  std::uint8_t bytes[24];
  crypto::random_bytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

class Host {
 public:
  Host(bool secret_store, std::string token, std::chrono::milliseconds marrow_read_timeout)
      : secret_store_(secret_store), token_(std::move(token)), context_(build_app_context(embedded_assets())) {
    state_.marrow.read_timeout = marrow_read_timeout;
  }

  void set_port(std::uint16_t port) {
    hosts_ = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
  }

  HttpResponse handle(const HttpRequest& request) {
    const std::string* host = request.header("host");
    if (host == nullptr || (*host != hosts_[0] && *host != hosts_[1])) return forbidden();
    std::string_view path = request.target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);

    if (request.method == "GET" || request.method == "HEAD") return asset(request.target);
    if (request.method != "POST") return status(405);
    if (!token_ok(request)) return forbidden();
    if (path == "/invoke") return json_response(invoke(request.body));
    if (path == "/test/dialog") return queue_dialog(request.body);
    return status(404);
  }

  // Ends the command threads, once the server reads no more requests: the
  // commands not started are dropped (their callers are gone), the database
  // command in progress runs to its end (a remote one stops waiting on its
  // server at once, `remote::stop_waiting`) and then the database connection is
  // dropped (an open database shuts down in order), within 20 s; false when
  // that did not finish in time. A key-value request in progress is given as
  // long again (`marrow_busy`). So a key-value server holds up the quit for
  // 20 s at most once the database has closed, and the process never ends
  // inside a database command unless one outlasts its 20 s: every write the
  // database answered is on disk by then (each flushes its log before it
  // answers), and one cut short is for the next open to recover, as after a
  // crash.
  bool finish() {
    remote::stop_waiting();
    return commands_.finish([this] { commands::connection::disconnect(state_.backend); },
                            std::chrono::seconds(20), std::chrono::seconds(20));
  }
  // Whether a key-value request still holds its thread after `finish`.
  bool marrow_busy() const { return !commands_.marrow_ended(); }

 private:
  static HttpResponse status(int code) {
    HttpResponse r;
    r.status = code;
    r.body = code == 404 ? "not found" : "method not allowed";
    return r;
  }
  static HttpResponse forbidden() {
    HttpResponse r;
    r.status = 403;
    r.body = "forbidden";
    return r;
  }
  static HttpResponse json_response(std::string body) {
    HttpResponse r;
    r.content_type = "application/json";
    r.body = std::move(body);
    return r;
  }

  bool token_ok(const HttpRequest& request) const {
    const std::string* t = request.header("x-halden-token");
    return t != nullptr && t->size() == token_.size() &&
           CRYPTO_memcmp(t->data(), token_.data(), token_.size()) == 0;
  }

  HttpResponse asset(const std::string& target) {
    const Asset* a = find_asset(*context_.assets, target);
    if (a == nullptr) return status(404);
    auto bytes = asset_bytes(*a);
    if (!bytes) {
      HttpResponse r;
      r.status = 500;
      r.body = bytes.error();
      return r;
    }
    HttpResponse r;
    r.content_type = std::string(a->mime);
    r.body = std::move(*bytes);
    r.headers.emplace_back("Content-Security-Policy", context_.content_security_policy);
    return r;
  }

  std::string invoke(const std::string& body) {
    auto call = parse_call(body);
    if (!call) return envelope_error(call.error());
    if (is_shell_service(call->name)) return service(std::move(*call));
    // Commands run on their command thread, in arrival order; each HTTP
    // connection has a thread of its own that waits here for the answer.
    // A command the quit drops still calls `answer` (`CommandThreads::invoke`),
    // so the thread always ends and the server's `stop` can join it; its
    // client, whose connection `close` shut down first, gets no reply.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    commands_.invoke(state_, std::move(*call), [done](std::string envelope) { done->set_value(std::move(envelope)); });
    return answer.get();
  }

  std::string service(Call call) {
    ArgReader args(call.name, call.args);
    auto reply = [&]() -> CommandReply {
      if (call.name == "dialog:open" || call.name == "dialog:save") {
        if (call.name == "dialog:open") {
          HALDEN_ARG(read_open_dialog(args));
        } else {
          HALDEN_ARG(read_save_dialog(args));
        }
        std::lock_guard lock(mutex_);
        auto& queue = dialogs_[call.name == "dialog:open" ? "open" : "save"];
        if (queue.empty()) return Json();
        Json answer = std::move(queue.front());
        queue.pop_front();
        return answer;
      }
      if (call.name == "dialog:message") {
        HALDEN_ARG(read_message_dialog(args));
        return Json();
      }
      if (call.name == "shell:open") {
        // Checked like the window does, never launched.
        std::string target = HALDEN_ARG(args.text("target"));
        HALDEN_ARG(shell_open_uri(target));
        return Json();
      }
      if (call.name == "shell:theme") {
        // Checked like the window does; there is no GTK here to follow it.
        HALDEN_ARG(args.optional_bool("dark", false));
        return Json();
      }
      if (call.name == "secret:available") return Json(secret_store_);
      if (call.name == "secret:get" || call.name == "secret:set" || call.name == "secret:delete") {
        std::string key = HALDEN_ARG(args.text("key"));
        std::optional<std::string> secret;
        if (call.name == "secret:set") secret = HALDEN_ARG(args.text("secret"));
        if (!secret_store_) return std::unexpected(std::string("no secret store is available"));
        std::lock_guard lock(mutex_);
        if (call.name == "secret:get") {
          auto it = secrets_.find(key);
          return it == secrets_.end() ? Json() : Json(it->second);
        }
        if (secret) {
          secrets_[key] = std::move(*secret);
        } else {
          secrets_.erase(key);
        }
        return Json();
      }
      return std::unexpected(not_found_error(call.name));
    }();
    return envelope(reply);
  }

  HttpResponse queue_dialog(const std::string& body) {
    auto parsed = json::parse(body);
    std::string_view kind = parsed && parsed->is_object() ? parsed->get_string("kind").value_or("") : "";
    const Json* result = parsed && parsed->is_object() ? parsed->get("result") : nullptr;
    if ((kind != "open" && kind != "save") || result == nullptr) {
      HttpResponse r;
      r.status = 400;
      r.body = R"(expected {"kind": "open"|"save", "result": <path|array|null>})";
      return r;
    }
    std::lock_guard lock(mutex_);
    dialogs_[std::string(kind)].push_back(*result);
    return json_response("null");
  }

  bool secret_store_;
  std::string token_;
  AppContext context_;
  std::array<std::string, 2> hosts_;
  AppState state_;
  std::mutex mutex_;  // guards dialogs_ and secrets_
  std::map<std::string, std::deque<Json>> dialogs_;
  std::map<std::string, std::string> secrets_;
  CommandThreads commands_;
};

int run(int argc, char** argv) {
  bool secret_store = true;
  std::chrono::milliseconds marrow_read_timeout = MarrowConn::kReadTimeout;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--no-secret-store") {
      secret_store = false;
    } else if (a == "--data-root" && i + 1 < argc) {
      std::error_code ec;
      std::filesystem::create_directories(argv[++i], ec);
      if (ec || ::chdir(argv[i]) != 0) {
        std::cerr << "halden-test-host: cannot use data root " << argv[i] << ": "
                  << (ec ? ec.message() : std::strerror(errno)) << "\n";
        return 2;
      }
    } else if (a == "--marrow-read-timeout-ms" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      marrow_read_timeout = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: halden_test_host [--data-root <dir>] [--no-secret-store] [--marrow-read-timeout-ms <n>]\n";
      return 2;
    }
  }

  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::string token = random_token();
  Host host(secret_store, token, marrow_read_timeout);
  HttpServer server([&host](const HttpRequest& r) { return host.handle(r); });
  host.set_port(server.port());
  std::cout << "halden-test-host listening on http://127.0.0.1:" << server.port()
            << "/?token=" << token << std::endl;

  pollfd fds[3] = {{server.listen_fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0},
                   {g_signal_pipe[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    if (fds[1].revents != 0) {
      char sink[4096];
      ssize_t n = ::read(STDIN_FILENO, sink, sizeof sink);
      if (n <= 0) break;  // standard input closed
    }
    if (fds[0].revents & POLLIN) server.accept_one();
  }
  // Not waiting for the connections: each one's thread may wait on a
  // command for as long as that runs.
  server.close();
  if (!host.finish()) {
    std::cerr << "halden-test-host: the database did not close in time\n";
    std::_Exit(1);
  }
  if (host.marrow_busy()) {
    // The database is closed; the request waiting on its key-value server
    // ends with the process, which closes its connection (the server never
    // runs a request it did not get whole).
    std::cout.flush();
    std::_Exit(0);
  }
  // Every command has ended or was dropped: the connections end at once.
  server.stop();
  return 0;
}

}  // namespace
}  // namespace halden::app::test_host

int main(int argc, char** argv) {
  // Before any thread starts; a refusal only leaves glibc's defaults.
  (void)halden::tune_allocator_for_database_process();
  return halden::app::test_host::run(argc, argv);
}
