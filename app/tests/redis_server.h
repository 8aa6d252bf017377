// A real key-value server for the Marrow tests and benchmarks: redis-server
// started on a free port of 127.0.0.1 with a fresh temporary directory and no
// persistence, stopped (and its directory removed) when the object goes away.
// Nothing depends on a server already running, and any number of these run
// at once (each test process starts its own under `ctest -j`).
//
// Start-up waits for the server's own "Ready to accept connections" line on
// its standard output, never for a time. The port is found by binding port 0;
// should another process take it before the server binds, the server exits
// and another port is tried. The server is killed if this process dies first
// (PR_SET_PDEATHSIG), so a crashed test leaves no server behind.
//
// Header-only and free of GoogleTest: the benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace halden::app::test {

class RedisServer {
 public:
  // A running server, or why none could be started.
  static std::expected<std::unique_ptr<RedisServer>, std::string> start() {
    std::string dir = (std::filesystem::temp_directory_path() / "halden-redis-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return std::unexpected("mkdtemp failed");
    std::unique_ptr<RedisServer> server(new RedisServer(dir));
    std::string log;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = free_port();
      if (port <= 0) return std::unexpected(std::string("no free port"));
      log.clear();
      if (server->launch(static_cast<std::uint16_t>(port), log)) return server;
      if (log.find("Address already in use") == std::string::npos) break;
    }
    return std::unexpected("redis-server did not start: " + log);
  }

  ~RedisServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT): a
  // stopped server reads nothing, while the system still takes connections
  // and bytes for it until its buffers are full.
  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }

 private:
  explicit RedisServer(std::string dir) : dir_(std::move(dir)) {}

  // A port that was free a moment ago.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }

  // Starts the server on `port` and waits until it is ready: true, or false
  // with everything it printed in `log` once it has exited. DEBUG is allowed
  // from local clients: DEBUG SLEEP makes a server that does not answer.
  bool launch(std::uint16_t port, std::string& log) {
    const std::vector<std::string> argv_text = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
        "--dir", dir_, "--save", "", "--appendonly", "no", "--daemonize", "no",
        "--logfile", "", "--loglevel", "notice", "--enable-debug-command", "local"};
    std::vector<char*> argv;
    for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      log = "pipe failed";
      return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid < 0) {
      ::close(out[0]);
      log = "fork failed";
      return false;
    }
    pid_ = pid;
    out_ = out[0];
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
      if (log.find("Ready to accept connections") != std::string::npos) {
        port_ = port;
        return true;
      }
    }
    stop();
    return false;
  }

  // Stops the server and reads what it prints until it has gone.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped server acts on SIGTERM only once it goes on
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(out_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    out_ = -1;
  }

  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace halden::app::test
