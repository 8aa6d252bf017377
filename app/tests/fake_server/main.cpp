// halden_fake_server: the fake remote server (fake_remote_server.h) as a
// program, for browser tests that connect the application to a remote server.
//
//   halden_fake_server --script <file> [--port <n>] [--log <file>]
//
// Reads the script (a JSON object, see fake_remote_server.h), listens on
// 127.0.0.1 (port 0, the default, picks a free one), prints one line
//   halden-fake-server listening on 127.0.0.1:<port>
// on standard output and flushes it. With --log every request is appended to
// the file as one line "<connection> <payload>" as it arrives, before it is
// answered. Each line on standard input lets one more reply of a "held" rule
// go. Ends on SIGTERM or SIGINT, or when its standard input closes.
// Browser tests start it through app/ui/e2e/fakeServer.ts.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fake_remote_server.h"

namespace {

int usage() {
  std::cerr << "usage: halden_fake_server --script <file> [--port <n>] [--log <file>]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script_path, log_path;
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--script") {
      script_path = argv[++i];
    } else if (arg == "--log") {
      log_path = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (script_path.empty()) return usage();

  std::ifstream in(script_path, std::ios::binary);
  if (!in) {
    std::cerr << "halden_fake_server: cannot read " << script_path << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto script = halden::json::parse(text.str());
  if (!script) {
    std::cerr << "halden_fake_server: " << script_path << ": " << script.error().to_string() << "\n";
    return 1;
  }

  // The signals are taken through a descriptor; no thread receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  auto server = halden::app::test::FakeRemoteServer::start(*script, static_cast<std::uint16_t>(port));
  if (!server) {
    std::cerr << "halden_fake_server: " << server.error() << "\n";
    return 1;
  }
  std::ofstream log;
  std::mutex log_mu;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::cerr << "halden_fake_server: cannot open " << log_path << "\n";
      return 1;
    }
    (*server)->set_log([&](const std::string& line) {
      std::lock_guard lock(log_mu);
      log << line << "\n" << std::flush;
    });
  }
  std::cout << "halden-fake-server listening on 127.0.0.1:" << (*server)->port() << std::endl;

  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sig_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // standard input closed
      // Each line lets one more reply of a "held" rule go.
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') (*server)->release();
      }
    }
  }
  // The server (its connection threads, which may be writing to the log) ends
  // before the log and its mutex go.
  server->reset();
  return 0;
}
