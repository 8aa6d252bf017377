// What the two transports of the page (the real window and the test host)
// share: the call envelope, the answer envelope, the shell services' argument
// readers, and the command thread.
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

// ---- the command thread ----------------------------------------------------------

// One thread that runs posted jobs one at a time, in the order they were
// posted. The shell and the test host run every command on it, so a slow
// command never blocks their main loops.
class CommandThread {
 public:
  explicit CommandThread(std::string name);
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Queues `job`; ignored after `finish`.
  void post(std::function<void()> job);

  // Drops the jobs that have not started, runs `last` after the job in
  // progress, and waits up to `limit` for it. True when the thread has ended
  // (and is joined); false when the time ran out, in which case the thread is
  // still running and the caller must end the process without destroying
  // what the job uses (or call `finish` again, which only waits).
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

}  // namespace halden::app
