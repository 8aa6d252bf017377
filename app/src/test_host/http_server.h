// A small HTTP/1.1 server on 127.0.0.1 for the test host: one thread per
// connection, keep-alive, request bodies by Content-Length only. Requests
// with oversized heads or bodies, chunked bodies or malformed heads are
// answered with an error status and the connection is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halden::app::test_host {

struct HttpRequest {
  std::string method;
  std::string target;  // the path with its query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Parses the head of a request (request line and headers, without the blank
// line). False when it is malformed.
bool parse_request_head(std::string_view head, HttpRequest& out);
std::string serialize_response(const HttpResponse& r, bool head_only, bool keep_alive);

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binds 127.0.0.1 on a free port. Throws std::system_error on failure.
  explicit HttpServer(Handler handler);
  ~HttpServer();

  std::uint16_t port() const noexcept { return port_; }
  int listen_fd() const noexcept { return listen_fd_; }
  // Accepts one pending connection and serves it on its own thread.
  void accept_one();
  // Closes the listening socket and shuts every connection down, without
  // waiting: no request is read from then on and no answer reaches its
  // client, while a thread inside the handler goes on until it returns.
  void close();
  // `close`, then joins every connection's thread.
  void stop();

 private:
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace halden::app::test_host
