/*
 * Serves HTTP/1.1 on the loopback address, one thread per connection. The caller watches
 * `listen_fd` and calls `accept_one`, which starts `serve` on a new thread. `serve` reads a head
 * up to the blank line, parses it, reads a Content-Length body, calls the handler and writes the
 * response, repeating while keep-alive holds. `mutex_` guards `open_fds_`, `threads_` and
 * `stopped_`. `close` shuts down the open sockets so blocked reads return, and `stop` then joins
 * the threads.
 */
#include "test_host/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace halden::app::test_host {

namespace {

// Checked before each read, so the buffer can grow to about 64 KiB plus one 16 KiB chunk before a
// 431 is sent.
constexpr std::size_t kMaxHead = 64 * 1024;
// The whole body is held in memory, so this caps each request at 512 MiB.
constexpr std::size_t kMaxBody = 512ull * 1024 * 1024;

// Changes only ASCII letters; header names are stored and looked up in this form.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what the peer sends next; false when it closed or failed.
bool receive(int fd, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    // One recv per call. The loop only retries EINTR, and a return of 0 (peer closed) yields
    // false.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

HttpResponse error_response(int status) {
  HttpResponse r;
  r.status = status;
  r.body = reason(status);
  return r;
}

}  // namespace

bool parse_request_head(std::string_view head, HttpRequest& out) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // Splits at the first and the last space. Example: "GET /x?y=1 HTTP/1.1" gives method "GET" and
  // target "/x?y=1". A line with a single space fails.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.") || out.target.empty() || out.target.front() != '/') return false;
  while (line_end != std::string_view::npos) {
    // Drops the previous line and its CRLF. The last header has no CRLF, so npos ends the loop
    // after it is stored.
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view h = head.substr(0, line_end);
    if (h.empty()) continue;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name = lower(h.substr(0, colon));
    // Rejects whitespace before the colon, as in "Host : x".
    if (name.find_first_of(" \t") != std::string::npos) return false;
    // A repeated header is a malformed request here (Host and
    // Content-Length above all).
    if (!out.headers.emplace(name, std::string(trim(h.substr(colon + 1)))).second) return false;
  }
  return true;
}

std::string serialize_response(const HttpResponse& r, bool head_only, bool keep_alive) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  // Always the full body size, so a HEAD reply states the length a GET would send.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head_only) out += r.body;
  return out;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // a free port chosen by the system
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // Saved before close can overwrite errno.
    int e = errno;
    ::close(listen_fd_);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  // Checked under the lock that `close` takes. Either `close` sees this fd and shuts it down, or
  // this sees `stopped_` and closes it.
  if (stopped_) {
    ::close(fd);
    return;
  }
  open_fds_.push_back(fd);
  // The thread uses `this`, so the server must outlive it; the destructor's `stop` joins it.
  threads_.emplace_back([this, fd] { serve(fd); });
}

void HttpServer::close() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  ::close(listen_fd_);
  // Wakes every connection thread out of its read; each closes its own fd.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void HttpServer::stop() {
  close();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Joined outside the lock, because each `serve` takes `mutex_` as it ends; joining while
    // holding it would deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void HttpServer::serve(int fd) {
  // May keep bytes past one request, which begin the next request on the same connection.
  std::string buffer;
  bool keep_alive = true;
  while (keep_alive) {
    // The head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        send_all(fd, serialize_response(error_response(431), false, false));
        keep_alive = false;
        break;
      }
      if (!receive(fd, buffer)) {
        keep_alive = false;
        break;
      }
    }
    if (!keep_alive) break;
    HttpRequest request;
    if (!parse_request_head(std::string_view(buffer).substr(0, head_end), request)) {
      send_all(fd, serialize_response(error_response(400), false, false));
      break;
    }
    // Removes the head and the four bytes of the blank line.
    buffer.erase(0, head_end + 4);
    // The body.
    if (request.header("transfer-encoding") != nullptr) {
      send_all(fd, serialize_response(error_response(501), false, false));
      break;
    }
    std::size_t length = 0;
    if (const std::string* cl = request.header("content-length")) {
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      // from_chars rejects signs, spaces and overflow. The end check rejects trailing text such as
      // "12a".
      if (ec != std::errc() || p != cl->data() + cl->size()) {
        send_all(fd, serialize_response(error_response(400), false, false));
        break;
      }
      if (length > kMaxBody) {
        send_all(fd, serialize_response(error_response(413), false, false));
        break;
      }
    }
    // Without Content-Length the length stays 0 and no body is read.
    while (buffer.size() < length) {
      if (!receive(fd, buffer)) {
        keep_alive = false;
        break;
      }
    }
    if (!keep_alive) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    const std::string* connection = request.header("connection");
    // Any value other than "close", compared case-insensitively, keeps the connection.
    keep_alive = connection == nullptr || lower(*connection) != "close";
    HttpResponse response = handler_(request);
    if (!send_all(fd, serialize_response(response, request.method == "HEAD", keep_alive))) break;
  }
  std::lock_guard lock(mutex_);
  // The fd leaves `open_fds_` under the lock before it is closed, so `close` never shuts down a
  // descriptor number that was reused after this.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace halden::app::test_host
