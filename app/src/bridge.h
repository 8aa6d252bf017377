// What the two transports of the page (the real window and the test host)
// share: the call envelope, the answer envelope, the shell services' argument
// readers, and the command threads.
//
// A call is a JSON object {"cmd": <name>, "args": <object>}; the answer is
// always an envelope, {"ok": true, "data": <result>} or
// {"ok": false, "error": <text>}. Names with a colon are services of the
// shell ("dialog:open", "secret:get", ...); every other name goes to the
// command handler, and a name it does not know answers
// "command <name> not found".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "command_args.h"
#include "command_handler.h"

namespace halden::app {

struct Call {
  std::string name;
  Json args;  // {} when the call has none
};

// Reads a call object from its JSON text. Errors: "invalid call: " and why.
CmdResult<Call> parse_call(std::string_view text);

std::string envelope_ok(const Json& data);
std::string envelope_error(std::string_view error);
std::string envelope(const CommandReply& reply);
std::string not_found_error(std::string_view name);

bool is_shell_service(std::string_view name) noexcept;

// Runs an application command (not a shell service) and answers its envelope.
std::string invoke_command(AppState& state, Call call);

// ---- the shell services' arguments ---------------------------------------------

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  std::optional<std::string> title;
  bool directory = false;
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogRequest {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogRequest {
  std::optional<std::string> title;
  std::string message;
  MessageKind kind = MessageKind::Info;
};

CmdResult<OpenDialogRequest> read_open_dialog(ArgReader& args);
CmdResult<SaveDialogRequest> read_save_dialog(ArgReader& args);
CmdResult<MessageDialogRequest> read_message_dialog(ArgReader& args);

// The target of "shell:open" as a URI: http(s) and file URLs as given, an
// absolute path as a file URL. Anything else (other schemes, relative paths)
// is refused, so a page can never make the shell launch an arbitrary handler.
CmdResult<std::string> shell_open_uri(std::string_view target);

// ---- the command threads ---------------------------------------------------------

// One thread that runs posted jobs one at a time, in the order they were
// posted. The shell and the test host run the commands on two of these
// (`CommandThreads`), so a slow command never blocks their main loops.
class CommandThread {
 public:
  explicit CommandThread(std::string name);
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job`; after `finish` it is dropped.
  void post(std::function<void()> job);

  // Drops the jobs that have not started, runs `last` after the job in
  // progress, and waits up to `limit` for it. A dropped job is destroyed
  // without running, on the thread that dropped it and outside the queue's
  // lock, so what it holds may answer its waiter from its destructor
  // (`CommandThreads::invoke` does). True when the thread has ended
  // (and is joined); false when the time ran out, in which case the thread is
  // still running and the caller must end the process without destroying
  // what the job uses (or call `finish` again, which only waits, and is
  // true at once once the thread has ended).
  bool finish(std::function<void()> last, std::chrono::milliseconds limit);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  bool done_ = false;
  std::thread thread_;
};

// The error of a command that a command thread dropped at its close.
inline constexpr std::string_view kCommandNotRun =
    "the application is quitting: the command was not run";

// Whether `name` is a command of the key-value server ("marrow_*").
bool is_marrow_command(std::string_view name) noexcept;

// The two command threads of a transport. The key-value server's commands
// run on their own thread, in arrival order, so that a server that is slow,
// stopped or unreachable holds up only them (each of their waits on the
// server is bounded by the connection's time-out, a connect's for each of
// the name's addresses, but resolving the name is not, and a slow server
// that keeps reading or sending may keep a big request going for long);
// every other command runs on the database's thread, in arrival order. The
// two threads share the `AppState`, whose two parts each have their own
// mutex and no command takes both (state.h).
class CommandThreads {
 public:
  CommandThreads();

  // Runs the application command `call` (not a shell service) on its thread
  // and hands its envelope to `answer` there. A command that `finish` drops
  // (or one invoked after it) never runs, and `answer` gets the error envelope
  // of `kCommandNotRun` on the thread that dropped it, so whatever waits on
  // it is released: the test host's connection thread returns and can be
  // joined. No client reads that envelope at a quit: the test host shuts its
  // HTTP connections down before it finishes the threads, so a client
  // waiting there sees its connection closed without a reply, and the
  // desktop window's page has gone with the window.
  void invoke(AppState& state, Call call, std::function<void(std::string envelope)> answer);

  // Ends both threads: the jobs not started are dropped, `last` runs on the
  // database's thread after its job in progress, and that thread is waited
  // for up to `limit` (`CommandThread::finish`: true when it ended in time).
  // Then the key-value server's thread is waited for up to `marrow_limit`;
  // see `marrow_ended`.
  bool finish(std::function<void()> last, std::chrono::milliseconds limit,
              std::chrono::milliseconds marrow_limit);
  // After `finish`: whether the key-value server's thread ended in time. A
  // request still waiting on its server keeps it, and the caller must then
  // end the process without destroying the state (nothing of that request
  // needs finishing: the connection closes with the process).
  bool marrow_ended() const noexcept { return marrow_ended_; }

 private:
  CommandThread database_;
  CommandThread marrow_;
  bool marrow_ended_ = false;
};

}  // namespace halden::app
