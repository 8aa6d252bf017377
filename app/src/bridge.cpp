/*
 * Turns a call's JSON text into a `Call`, wraps replies in the ok and error envelopes, reads the
 * dialog services' arguments through `ArgReader`, screens "shell:open" targets, and runs commands
 * on two worker threads. A call goes from `parse_call` to `CommandThreads::invoke`, which picks
 * the thread by name and posts a job. That job runs `invoke_command` and passes the envelope to
 * the caller's callback through `AnswerOnce`, which also answers when the job is destroyed without
 * running. Each `CommandThread` guards its queue and its closed and done flags with one mutex, and
 * `finish` closes it so that later posts are dropped.
 */
#include "bridge.h"

#include <pthread.h>

#include <memory>
#include <utility>

namespace halden::app {

CmdResult<Call> parse_call(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected("invalid call: " + parsed.error().to_string());
  Json& v = *parsed;
  if (!v.is_object()) return std::unexpected(std::string("invalid call: not a JSON object"));
  Json* cmd = v.get("cmd");
  if (cmd == nullptr || !cmd->is_string()) {
    return std::unexpected(std::string("invalid call: \"cmd\" must be a string"));
  }
  Call call{std::string(cmd->as_string()), Json::object()};
  // An absent or null "args" keeps the empty object. Any other value, an array or a string
  // included, is moved in unchanged, and `ArgReader` then refuses every keyed read on it with "the
  // arguments are not a JSON object".
  if (Json* a = v.get("args"); a != nullptr && !a->is_null()) call.args = std::move(*a);
  return call;
}

std::string envelope_ok(const Json& data) {
  std::string out = "{\"ok\":true,\"data\":";
  json::write_to(data, out);
  out += '}';
  return out;
}

std::string envelope_error(std::string_view error) {
  std::string out = "{\"ok\":false,\"error\":";
  json::write_string(error, out);
  out += '}';
  return out;
}

std::string envelope(const CommandReply& reply) {
  return reply ? envelope_ok(*reply) : envelope_error(reply.error());
}

std::string not_found_error(std::string_view name) {
  return text_concat("command ", name, " not found");
}

bool is_shell_service(std::string_view name) noexcept {
  return name.find(':') != std::string_view::npos;
}

std::string invoke_command(AppState& state, Call call) {
  auto reply = handle_command(state, call.name, std::move(call.args));
  // An empty result from `handle_command` is taken as an unknown name and answered with the
  // not-found error; a present reply, success or failure, is wrapped by `envelope`.
  if (!reply) return envelope_error(not_found_error(call.name));
  return envelope(*reply);
}

// ---- the shell services' arguments ------------------------------------------------

namespace {

// An absent or null "filters" gives an empty list, and any kind but an array is a kind fault. Each
// element gets its own `ArgReader` under the same command name, so its fault arrives as a full
// argument error and is wrapped again under "filters" with the element's index from 0, e.g.
// "invalid argument `filters` of command `c`: filter 2: invalid argument `name` of command `c`:
// missing required key".
CmdResult<std::vector<FileFilter>> read_filters(ArgReader& args) {
  auto value = HALDEN_ARG(args.optional_json("filters"));
  std::vector<FileFilter> out;
  if (!value) return out;
  constexpr std::string_view kExpected =
      "an array of {\"name\": string, \"extensions\": [string]} objects";
  if (!value->is_array()) {
    return std::unexpected(args.error("filters", text_concat("found ", args::kind_name(*value),
                                                              ", expected ", kExpected)));
  }
  for (std::size_t i = 0; i < value->size(); ++i) {
    Json& f = value->as_array()[i];
    // Each filter is read with the same readers.
    ArgReader inner(args.command(), f);
    auto name = inner.text("name");
    // Extensions are read only after the name succeeds, so an element with both faults reports its
    // name's, and an element that is not an object fails at its name.
    auto extensions = name ? inner.text_list("extensions") : CmdResult<std::vector<std::string>>{};
    if (!name || !extensions) {
      std::string why = !name ? name.error() : extensions.error();
      return std::unexpected(args.error("filters", text_concat("filter ", i, ": ", why)));
    }
    out.push_back({std::move(*name), std::move(*extensions)});
  }
  return out;
}

}  // namespace

// Keys are read in the order title, directory, multiple, filters, and the first fault ends the
// read; directory and multiple are false when absent or null.
CmdResult<OpenDialogRequest> read_open_dialog(ArgReader& args) {
  OpenDialogRequest r;
  r.title = HALDEN_ARG(args.optional_text("title"));
  r.directory = HALDEN_ARG(args.optional_bool("directory", false));
  r.multiple = HALDEN_ARG(args.optional_bool("multiple", false));
  r.filters = HALDEN_ARG(read_filters(args));
  return r;
}

CmdResult<SaveDialogRequest> read_save_dialog(ArgReader& args) {
  SaveDialogRequest r;
  r.title = HALDEN_ARG(args.optional_text("title"));
  r.default_path = HALDEN_ARG(args.optional_text("defaultPath"));
  r.filters = HALDEN_ARG(read_filters(args));
  return r;
}

CmdResult<MessageDialogRequest> read_message_dialog(ArgReader& args) {
  MessageDialogRequest r;
  r.title = HALDEN_ARG(args.optional_text("title"));
  r.message = HALDEN_ARG(args.text("message"));
  // An absent or null kind is info. The three names match exactly, so "Info" is refused with found
  // "Info".
  auto kind = HALDEN_ARG(args.optional_text("kind"));
  if (!kind || *kind == "info") {
    r.kind = MessageKind::Info;
  } else if (*kind == "warning") {
    r.kind = MessageKind::Warning;
  } else if (*kind == "error") {
    r.kind = MessageKind::Error;
  } else {
    return std::unexpected(
        args.error("kind", "expected \"info\", \"warning\" or \"error\", found \"" + *kind + "\""));
  }
  return r;
}

CmdResult<std::string> shell_open_uri(std::string_view target) {
  auto starts = [&](std::string_view prefix) {
    if (target.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = target[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("http://") || starts("https://") || starts("file://")) return std::string(target);
  if (!target.empty() && target.front() == '/') {
    // A path as a file URL, every byte outside the unreserved set escaped.
    std::string uri = "file://";
    constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : target) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
      if (plain) {
        uri += static_cast<char>(c);
      } else {
        uri += '%';
        uri += kHex[c >> 4];
        uri += kHex[c & 15];
      }
    }
    return uri;
  }
  return std::unexpected(
      text_concat("cannot open ", target, ": only http, https and file URLs or absolute paths can be opened"));
}

// ---- the command threads ------------------------------------------------------------

CommandThread::CommandThread(std::string name) {
  // The thread starts in the constructor body, after every member is initialized, so `loop` finds
  // the mutex, queue and flags ready; "halden-commands" is exactly 15 characters and keeps its
  // whole name.
  thread_ = std::thread([this, name = std::move(name)] {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    loop();
  });
}

CommandThread::~CommandThread() {
  // A thread already joined by `finish` is skipped. Otherwise the wait has no limit, which
  // includes a thread left joinable by a `finish` that timed out.
  if (thread_.joinable()) finish({}, std::chrono::milliseconds::max());
}

void CommandThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // Dropped: `job` is destroyed once the lock is released.
      return;
    }
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void CommandThread::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      // Wakes for a job or for the close. A closed thread still empties its queue, which after
      // `finish` holds only `last`, so `last` runs before the loop ends.
      wake_.wait(lock, [&] { return !jobs_.empty() || closed_; });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs without the lock, so `post` and `finish` can take it while the job is in
    // progress.
    job();
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  done_cv_.notify_all();
}

// Only the first call swaps the queue out, queues `last` and closes; later calls only wait.
// `milliseconds::max()` means no limit and uses a plain wait with no deadline computed. A limit of
// zero closes without waiting and returns whether the thread had already ended.
bool CommandThread::finish(std::function<void()> last, std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {  // a second call only waits again
      dropped.swap(jobs_);
      if (last) jobs_.push_back(std::move(last));
      closed_ = true;
    }
  }
  wake_.notify_one();
  dropped.clear();  // outside the lock: a dropped job's destruction may answer its waiter
  std::unique_lock lock(mutex_);
  bool ended = limit == std::chrono::milliseconds::max()
                   ? (done_cv_.wait(lock, [&] { return done_; }), true)
                   : done_cv_.wait_for(lock, limit, [&] { return done_; });
  lock.unlock();
  // Joined only when it ended. After a time-out the thread stays joinable, so a later `finish` or
  // the destructor waits for it again.
  if (ended && thread_.joinable()) thread_.join();
  return ended;
}

bool is_marrow_command(std::string_view name) noexcept { return name.starts_with("marrow_"); }

CommandThreads::CommandThreads() : database_("halden-commands"), marrow_("halden-marrow") {}

namespace {

// The answer of one command given to a command thread, given exactly once:
// by the command when it runs, or with `kCommandNotRun` when its job is
// destroyed without having run (dropped by `finish`, or posted after it), so
// that whoever waits for the answer is always released.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::function<void(std::string)> answer) : answer_(std::move(answer)) {}
  // Stays silent once `operator()` has run, because that call empties `answer_` with
  // `std::exchange` before invoking it.
  ~AnswerOnce() {
    if (answer_) answer_(envelope_error(kCommandNotRun));
  }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  void operator()(std::string envelope) { std::exchange(answer_, nullptr)(std::move(envelope)); }

 private:
  std::function<void(std::string)> answer_;
};

}  // namespace

// The `AnswerOnce` sits in a `shared_ptr` because `std::function` needs a copyable job and
// `AnswerOnce` cannot be copied. It answers from its destructor when the last copy of a job that
// never ran is destroyed. `state` is captured by reference and must outlive every posted job.
void CommandThreads::invoke(AppState& state, Call call, std::function<void(std::string envelope)> answer) {
  CommandThread& thread = is_marrow_command(call.name) ? marrow_ : database_;
  thread.post([&state, c = std::move(call),
               once = std::make_shared<AnswerOnce>(std::move(answer))]() mutable {
    (*once)(invoke_command(state, std::move(c)));
  });
}

bool CommandThreads::finish(std::function<void()> last, std::chrono::milliseconds limit,
                            std::chrono::milliseconds marrow_limit) {
  // Closed first: its queued requests are dropped while the database closes.
  (void)marrow_.finish({}, std::chrono::milliseconds(0));
  const bool ended = database_.finish(std::move(last), limit);
  // This second call only waits, since the first already closed the thread. Its result is kept for
  // `marrow_ended`, while the return value reports only the database thread.
  marrow_ended_ = marrow_.finish({}, marrow_limit);
  return ended;
}

}  // namespace halden::app
