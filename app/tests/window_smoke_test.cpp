// The real window under a virtual X server (ctest runs this program through
// run_window_tests.sh: xvfb-run, a private session bus, an unlocked secret
// store). The shell reports what happens through its trace FIFO
// (HALDEN_TRACE_FILE); the tests wait on that, never on time.
//
// - The application's window: found by its title, its size and limits, the
//   page answering get_connection_status through the real bridge, F5
//   delivering exactly one event to the page per press (and none with
//   modifiers), and a screenshot kept as a test artifact.
// - The same shell serving the probe page (tests/probe_page): the
//   content-security policy refuses inline scripts, requests and frames of
//   other origins; a call in JSON text is answered in JSON text; local
//   storage outlives the process; the secret store round-trips a secret; the
//   page's theme request turns GTK's dark variant on and off (the menu bar).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Trace {
 public:
  explicit Trace(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    read_fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Our own write end keeps the FIFO open until the end of the test.
    keep_fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  }
  ~Trace() {
    ::close(read_fd_);
    ::close(keep_fd_);
  }

  // The shell whose lines these are: a shell that ends early fails the wait
  // at once.
  void watch(pid_t pid) { pid_ = pid; }

  // Reads lines until `wanted` arrives; every line read is kept in `seen`.
  // Gives up (failing the test) after a generous deadline instead of hanging.
  bool wait_for(const std::string& wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen.push_back(line);
        if (line == wanted) return true;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no trace line \"" << wanted << "\"";
        return false;
      }
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 250))) <= 0) {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          ADD_FAILURE() << "the shell ended (status " << status << ") before \"" << wanted << "\"";
          return false;
        }
        continue;
      }
      char buf[1024];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int count(const std::string& line) const {
    int n = 0;
    for (const std::string& s : seen) n += s == line;
    return n;
  }

  std::vector<std::string> seen;

 private:
  int read_fd_ = -1;
  int keep_fd_ = -1;
  pid_t pid_ = -1;
  std::string buffer_;
};

// One run of a shell program with a home of its own.
pid_t start_window(const char* program, const halden::test::TempDir& home, const std::string& fifo) {
  for (const char* d : {"data", "cache", "config"}) std::filesystem::create_directories(home / d);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The page's storage and the caches land in the temporary directory.
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("HALDEN_TRACE_FILE", fifo.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // GTK and WebKit keep their caches for the life of the process.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Any race reported in the application's own code ends the shell, which
    // fails the test. GLib, GTK and WebKit are not instrumented: what happens
    // inside them (their own atomics and lock-free hand-overs) is not checked.
    ::setenv("TSAN_OPTIONS", "halt_on_error=1 ignore_noninstrumented_modules=1", 1);
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string find_window() {
  std::string wid = capture("xdotool search --sync --onlyvisible --name '^Halden$' | head -1");
  while (!wid.empty() && wid.back() == '\n') wid.pop_back();
  return wid;
}

// The colour of the window's pixel (x, y) as ImageMagick writes it
// ("srgb(r,g,b)"), shot into `shot` until `wanted(colour)` holds or a
// generous deadline passes (what the window draws reaches the screen on its
// own schedule). The web view draws through the compositor, so the window is
// cut out of the screen rather than read from its own X drawable.
template <typename Wanted>
std::string window_pixel(const std::string& wid, const std::string& shot, int x, int y, Wanted wanted) {
  std::string info = capture("xwininfo -id " + wid);
  int left = 0, top = 0;
  std::sscanf(info.c_str() + info.find("Absolute upper-left X:"), "Absolute upper-left X: %d", &left);
  std::sscanf(info.c_str() + info.find("Absolute upper-left Y:"), "Absolute upper-left Y: %d", &top);
  std::string pixel;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !wanted(pixel) && std::chrono::steady_clock::now() < deadline;) {
    capture("import -window root -crop 1200x800+" + std::to_string(left) + "+" + std::to_string(top) + " +repage " +
            shot);
    pixel = capture("convert " + shot + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                    "}]' info:");
  }
  return pixel;
}

// Whether an "srgb(r,g,b)" colour is dark (its red below the middle).
bool dark_colour(const std::string& pixel) {
  int r = 255;
  return std::sscanf(pixel.c_str(), "srgb(%d", &r) == 1 && r < 128;
}

// Quits through the menu's key and waits for the process to end.
void quit(const std::string& wid, Trace& trace, pid_t pid) {
  capture("xdotool windowfocus --sync " + wid + " key ctrl+q");
  bool quit = trace.wait_for("quit");
  EXPECT_TRUE(quit);
  if (!quit) ::kill(pid, SIGKILL);
  trace.watch(-1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Window, OpensAnswersTheBridgeAndDeliversF5Once) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  halden::test::TempDir home;
  std::string fifo = (home / "trace").string();
  Trace trace(fifo);
  pid_t pid = start_window(HALDEN_SHELL_PATH, home, fifo);
  trace.watch(pid);
  ASSERT_TRUE(trace.wait_for("ready"));

  std::string wid = find_window();
  ASSERT_FALSE(wid.empty()) << "no visible window titled Halden";
  std::string info = capture("xwininfo -id " + wid);
  EXPECT_NE(info.find("Width: 1200\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800\n"), std::string::npos) << info;
  std::string hints = capture("xprop -id " + wid + " _NET_WM_NAME WM_NORMAL_HINTS _NET_WM_ICON");
  EXPECT_NE(hints.find("program specified minimum size: 900 by 600"), std::string::npos) << hints;
  EXPECT_NE(hints.find("Icon (32 x 32)"), std::string::npos) << hints.substr(0, 400);
  EXPECT_TRUE(hints.starts_with("_NET_WM_NAME(UTF8_STRING) = \"Halden\"\n")) << hints.substr(0, 400);

  // The page asks for the connection status through the real bridge at start.
  ASSERT_TRUE(trace.wait_for("invoke get_connection_status ok"));

  // F5 with the window focused: one event; the page answers it with one call.
  capture("xdotool windowfocus --sync " + wid);
  capture("xdotool key F5");
  ASSERT_TRUE(trace.wait_for("emit run-sql-shortcut"));
  ASSERT_TRUE(trace.wait_for("invoke get_connection_status ok"));
  // With modifiers nothing; the second plain F5 gives the second event.
  capture("xdotool key shift+F5 ctrl+F5 alt+F5 F5");
  ASSERT_TRUE(trace.wait_for("emit run-sql-shortcut"));
  ASSERT_TRUE(trace.wait_for("invoke get_connection_status ok"));

  const char* dir = std::getenv("HALDEN_ARTIFACT_DIR");
  std::filesystem::path artifacts = dir != nullptr ? dir : ".";
  std::filesystem::create_directories(artifacts);
  std::string shot = (artifacts / "halden-window.png").string();
  // The page's background colour below the text.
  auto background = [](const std::string& p) { return p == "srgb(26,27,30)"; };
  EXPECT_EQ(window_pixel(wid, shot, 600, 700, background), "srgb(26,27,30)");

  quit(wid, trace, pid);
  EXPECT_EQ(trace.count("emit run-sql-shortcut"), 2) << ::testing::PrintToString(trace.seen);
  EXPECT_EQ(trace.count("invoke get_connection_status ok"), 3) << ::testing::PrintToString(trace.seen);
}

TEST(Window, ProbePageFindsThePolicyStorageAndSecrets) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  halden::test::TempDir home;
  for (const char* storage : {"storage-empty", "storage-kept"}) {
    std::string fifo = (home / (std::string("trace-") + storage)).string();
    Trace trace(fifo);
    pid_t pid = start_window(HALDEN_PROBE_PATH, home, fifo);
    trace.watch(pid);
    ASSERT_TRUE(trace.wait_for("invoke probe:done error")) << ::testing::PrintToString(trace.seen);
    auto found = [&](const std::string& finding) {
      return trace.count("invoke probe:" + finding + " error") == 1;
    };
    // (The inline script's refusal fires while the page is parsed, before the
    // probe listens; that it did not run is the finding.)
    EXPECT_TRUE(found("inline-script-blocked"));
    EXPECT_TRUE(found("fetch-refused"));
    EXPECT_TRUE(found("csp-violation-connect-src"));
    EXPECT_TRUE(found("csp-violation-frame-src"));
    EXPECT_TRUE(found("text-envelope"));
    EXPECT_TRUE(found(storage));
    EXPECT_TRUE(found("secret-round-trip"));
    EXPECT_EQ(trace.count("invoke secret:available ok"), 1);
    EXPECT_EQ(trace.count("invoke secret:get ok"), 2);
    if (std::string(storage) == "storage-empty") {
      // The page's download asks where to save: the user types a path.
      std::string dialog = capture("xdotool search --sync --onlyvisible --name '^Save$' | head -1");
      while (!dialog.empty() && dialog.back() == '\n') dialog.pop_back();
      ASSERT_FALSE(dialog.empty()) << "no Save dialog";
      std::string target = (home / "saved probe.txt").string();
      capture("xdotool windowfocus --sync " + dialog + " key ctrl+a type '" + target + "'");
      capture("xdotool key Return");
      ASSERT_TRUE(trace.wait_for("download finished")) << ::testing::PrintToString(trace.seen);
      EXPECT_EQ(halden::test::read_text(target), "probe download \u2713\n");
    }
    std::string wid = find_window();
    ASSERT_FALSE(wid.empty());
    // The page asked for GTK's dark variant on the first start and the light
    // one on the second: the menu bar (right of its items) follows.
    bool dark = std::string(storage) == "storage-empty";
    EXPECT_TRUE(found(dark ? "theme-dark" : "theme-light"));
    EXPECT_EQ(trace.count("invoke shell:theme ok"), 1);
    std::string menu_bar = window_pixel(wid, (home / "theme.png").string(), 1100, 12,
                                        [&](const std::string& p) { return !p.empty() && dark_colour(p) == dark; });
    EXPECT_EQ(dark_colour(menu_bar), dark) << menu_bar;
    quit(wid, trace, pid);
    EXPECT_EQ(::testing::PrintToString(trace.seen).find("failed-"), std::string::npos)
        << ::testing::PrintToString(trace.seen);
  }
}

}  // namespace
