// The call and answer envelopes, the shell services' argument readers, the
// targets "shell:open" accepts, and the command threads.
#include <atomic>
#include <condition_variable>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "bridge.h"
#include "marrow_fake_server.h"

namespace halden::app {
namespace {

// invoke_command runs a parsed call and returns its envelope as compact JSON text, with the reply
// under data on success and the message under error otherwise. An unknown name becomes an error
// envelope that names it, and names are case-sensitive, so Disconnect is unknown.
TEST(Envelope, CallsAndAnswers) {
  AppState state;
  auto call = parse_call(R"({"cmd": "get_connection_status", "args": {}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(invoke_command(state, std::move(*call)),
            R"({"ok":true,"data":{"connected":false,"mode":"disconnected","detail":""}})");

  // "args" absent or null: no arguments.
  call = parse_call(R"({"cmd": "list_collections"})");
  ASSERT_TRUE(call);
  EXPECT_EQ(invoke_command(state, std::move(*call)), R"({"ok":false,"error":"not connected"})");

  call = parse_call(R"({"cmd": "Disconnect", "args": null})");
  ASSERT_TRUE(call);
  EXPECT_EQ(invoke_command(state, std::move(*call)), R"({"ok":false,"error":"command Disconnect not found"})");

  // Error texts are passed unchanged, escaped as JSON strings.
  EXPECT_EQ(envelope_error("a \"b\"\n"), R"({"ok":false,"error":"a \"b\"\n"})");
  EXPECT_EQ(envelope_ok(Json()), R"({"ok":true,"data":null})");
}

TEST(Envelope, MalformedCalls) {
  // Each malformed call is reported with the prefix "invalid call: "; a JSON syntax error adds
  // "json error: " and the parser's message after it.
  EXPECT_EQ(parse_call("[1]").error(), "invalid call: not a JSON object");
  EXPECT_EQ(parse_call(R"({"args": {}})").error(), "invalid call: \"cmd\" must be a string");
  EXPECT_EQ(parse_call(R"({"cmd": 5})").error(), "invalid call: \"cmd\" must be a string");
  EXPECT_TRUE(parse_call("{").error().starts_with("invalid call: json error: "));
  EXPECT_TRUE(is_shell_service("dialog:open"));
  EXPECT_FALSE(is_shell_service("open_embedded"));
}

TEST(ShellServices, DialogArguments) {
  Json args = test::parse_json(
      R"({"title": "Import", "multiple": true, "filters": [{"name": "JSON", "extensions": ["json", "ndjson"]}]})");
  // The reader is given the service name so that its errors can name the command; directory is
  // absent here and reads as false.
  ArgReader reader("dialog:open", args);
  auto open = read_open_dialog(reader);
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(open->title, "Import");
  EXPECT_FALSE(open->directory);
  EXPECT_TRUE(open->multiple);
  ASSERT_EQ(open->filters.size(), 1u);
  EXPECT_EQ(open->filters[0].extensions, (std::vector<std::string>{"json", "ndjson"}));

  // filters given as null reads as an empty list of filters.
  Json save_args = test::parse_json(R"({"defaultPath": "/tmp/out.csv", "filters": null})");
  ArgReader save_reader("dialog:save", save_args);
  auto save = read_save_dialog(save_reader);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->default_path, "/tmp/out.csv");
  EXPECT_TRUE(save->filters.empty());

  struct Case {
    std::string_view service, payload, error;
  };
  const Case cases[] = {
      {"dialog:open", R"({"directory": "yes"})",
       "invalid argument `directory` of command `dialog:open`: found a string, expected a boolean or null"},
      {"dialog:open", R"({"filters": {}})",
       "invalid argument `filters` of command `dialog:open`: found an object, expected an array of {\"name\": "
       "string, \"extensions\": [string]} objects"},
      {"dialog:open", R"({"filters": [{"name": "x", "extensions": [1]}]})",
       "invalid argument `filters` of command `dialog:open`: filter 0: invalid argument `extensions` of command "
       "`dialog:open`: element 0: found a number, expected a string"},
      {"dialog:message", R"({"title": "t"})",
       "invalid argument `message` of command `dialog:message`: missing required key"},
      {"dialog:message", R"({"message": "m", "kind": "fatal"})",
       "invalid argument `kind` of command `dialog:message`: expected \"info\", \"warning\" or \"error\", found "
       "\"fatal\""},
  };
  for (const Case& c : cases) {
    Json a = test::parse_json(c.payload);
    ArgReader r(c.service, a);
    // Only the dialog:message cases go through read_message_dialog, and every other case is read
    // as an open dialog. Nested readers add their own context, so a bad extension reports the
    // filter index first and then the element index.
    std::string error = c.service == "dialog:message" ? read_message_dialog(r).error() : read_open_dialog(r).error();
    EXPECT_EQ(error, c.error) << c.payload;
  }
  Json m = test::parse_json(R"({"message": "done", "kind": "warning"})");
  ArgReader mr("dialog:message", m);
  EXPECT_EQ(read_message_dialog(mr)->kind, MessageKind::Warning);
}

TEST(ShellServices, OpenTargets) {
  // http, https and file URLs pass through unchanged, and the scheme is matched without regard to
  // case. An absolute path becomes a file URL with its space and '#' percent-encoded (%20 and
  // %23). Everything else, the empty string, a relative path and the app's own halden scheme among
  // them, is refused with one fixed message.
  EXPECT_EQ(shell_open_uri("https://example.org/a?b"), "https://example.org/a?b");
  EXPECT_EQ(shell_open_uri("HTTP://example.org"), "HTTP://example.org");
  EXPECT_EQ(shell_open_uri("file:///tmp/a"), "file:///tmp/a");
  EXPECT_EQ(shell_open_uri("/tmp/my file#1.txt"), "file:///tmp/my%20file%231.txt");
  for (std::string_view refused : {"javascript:alert(1)", "mailto:a@b", "smb://host/share", "relative/path", "",
                                   "halden://app/index.html", "x-scheme-handler:evil"}) {
    auto r = shell_open_uri(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), "cannot open " + std::string(refused) +
                             ": only http, https and file URLs or absolute paths can be opened");
  }
}

TEST(CommandThread, RunsJobsInOrderOnOneNamedThread) {
  // order and names are written by the jobs without a lock. That holds because the test requires
  // every job to run on the one command thread, and it reads them only after the thread object has
  // been destroyed at the end of the inner block.
  std::vector<int> order;
  std::vector<std::string> names;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{true};
  {
    std::promise<void> all_ran;
    CommandThread thread("halden-commands");
    for (int i = 0; i < 200; ++i) {
      thread.post([&, i] {
        order.push_back(i);
        // Stays true only if no job runs on the caller's thread.
        other_thread = other_thread && std::this_thread::get_id() != caller;
        if (i == 0) {
          // Linux limits a thread name to 16 bytes, NUL included; halden-commands has 15
          // characters, so it is kept whole.
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          names.emplace_back(name);
        }
        if (i == 199) all_ran.set_value();
      });
    }
    // The last job sets the promise, so all 200 jobs have run before the thread object is
    // destroyed.
    all_ran.get_future().wait();
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(names, std::vector<std::string>{"halden-commands"});
}

// Finishing drops the jobs that have not started and runs the last job after
// the one in progress; a limit that runs out leaves the thread running.
TEST(CommandThread, FinishIsBoundedAndDropsQueuedJobs) {
  std::promise<void> started, release;
  std::vector<std::string> ran;
  std::mutex m;
  auto record = [&](std::string s) {
    std::lock_guard lock(m);
    ran.push_back(std::move(s));
  };
  CommandThread thread("halden-commands");
  // The first job signals that it has started and then blocks until released, so the second job is
  // still queued when finish is called.
  thread.post([&] {
    started.set_value();
    release.get_future().wait();
    record("slow");
  });
  thread.post([&] { record("queued"); });
  started.get_future().wait();
  // With a zero limit finish cannot wait for the blocked job and returns false. It still drops the
  // queued job and arranges for last to run after slow.
  EXPECT_FALSE(thread.finish([&] { record("last"); }, std::chrono::milliseconds(0)));
  thread.post([&] { record("after finish"); });  // ignored
  release.set_value();
  // An empty last job and an unbounded limit: this call waits for the thread and returns true. The
  // record shows that neither the queued job nor the job posted after the first finish ran.
  EXPECT_TRUE(thread.finish({}, std::chrono::milliseconds::max()));
  EXPECT_EQ(ran, (std::vector<std::string>{"slow", "last"}));
}

// The answers of commands given to `CommandThreads`, as "<label> <envelope>"
// in the order they came.
class Answers {
 public:
  // The callback captures this, so the Answers object must outlive every command that can still
  // answer. The lock keeps answers that arrive from different threads in the order they arrive.
  std::function<void(std::string)> to(std::string label) {
    return [this, label = std::move(label)](std::string envelope) {
      std::lock_guard lock(mutex_);
      got_.push_back(label + " " + envelope);
      changed_.notify_all();
    };
  }
  // Waits for `n` answers, up to a watchdog of 60 s; the answers so far.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On timeout the answers received so far are returned anyway, so a check on the size or the
    // content reports the shortfall instead of hanging.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> got_;
};

// A bad args text is reported by parse_json as a test failure, and the call then carries a null
// Json.
Call call(std::string name, std::string_view args = "{}") { return Call{std::move(name), test::parse_json(args)}; }

// A key-value server that holds its reply holds up only the Marrow commands:
// a database command sent after the held request is answered while it
// waits, and the Marrow command behind it answers after it, in order.
TEST(CommandThreads, ADatabaseCommandAnswersWhileAMarrowRequestWaits) {
  std::promise<void> release;
  test::FakeServer server([held = release.get_future().share()](test::FakeSession& s) {
    s.handshake();
    EXPECT_EQ(s.request(), std::optional(std::vector<std::string>{"GET", "k"}));
    held.wait();
    // A bulk reply of the four bytes held, sent only once the test releases it; the PING that
    // follows is answered at once.
    s.send("$4\r\nheld\r\n");
    s.answer({"PING"}, "+PONG\r\n");
    EXPECT_TRUE(s.closed_by_client());
    return false;
  });
  AppState state;
  Answers answers;
  CommandThreads threads;
  threads.invoke(state, call("marrow_connect", server.connect_args()), answers.to("connect"));
  ASSERT_EQ(answers.wait_for(1).size(), 1u);
  threads.invoke(state, call("marrow_exec", R"({"args": ["GET", "k"]})"), answers.to("get"));
  threads.invoke(state, call("marrow_exec", R"({"args": ["PING"]})"), answers.to("ping"));
  threads.invoke(state, call("get_connection_status"), answers.to("status"));
  // Two answers mean that status came back while the server still holds the GET, so the database
  // command did not queue behind the Marrow commands.
  answers.wait_for(2);
  release.set_value();
  const std::string detail = "127.0.0.1:" + std::to_string(server.port());
  // status reports disconnected because it describes the database backend, which this test never
  // connects; the Marrow answers keep the order in which they were given.
  EXPECT_EQ(answers.wait_for(4),
            (std::vector<std::string>{
                R"(connect {"ok":true,"data":{"connected":true,"detail":")" + detail + R"(","dbsize":0}})",
                R"(status {"ok":true,"data":{"connected":false,"mode":"disconnected","detail":""}})",
                R"(get {"ok":true,"data":"held"})",
                R"(ping {"ok":true,"data":"PONG"})",
            }));
  threads.invoke(state, call("marrow_disconnect"), answers.to("disconnect"));
  EXPECT_EQ(answers.wait_for(5).back(), R"(disconnect {"ok":true,"data":null})");
  // With unbounded limits for both threads finish returns true, and the Marrow thread has ended.
  EXPECT_TRUE(threads.finish({}, std::chrono::milliseconds::max(), std::chrono::milliseconds::max()));
  EXPECT_TRUE(threads.marrow_ended());
}

// Finishing closes the database in order without waiting on a key-value
// request its server holds, and says that the request still runs; the
// Marrow command queued behind it is dropped, and so is a command given
// after the close, each answered at once that it was not run, so that no
// waiter is left waiting.
TEST(CommandThreads, FinishingDoesNotWaitForAHeldMarrowRequest) {
  std::promise<void> asked, release;
  test::FakeServer server([&asked, held = release.get_future().share()](test::FakeSession& s) {
    s.handshake();
    EXPECT_EQ(s.request(), std::optional(std::vector<std::string>{"GET", "k"}));
    asked.set_value();
    held.wait();
    s.send("$4\r\nheld\r\n");
    EXPECT_TRUE(s.closed_by_client());  // no PING follows
    return false;
  });
  AppState state;
  Answers answers;
  CommandThreads threads;
  threads.invoke(state, call("marrow_connect", server.connect_args()), answers.to("connect"));
  ASSERT_EQ(answers.wait_for(1).size(), 1u);
  threads.invoke(state, call("marrow_exec", R"({"args": ["GET", "k"]})"), answers.to("get"));
  threads.invoke(state, call("marrow_exec", R"({"args": ["PING"]})"), answers.to("ping"));
  // Waiting for asked ensures the GET has reached the server before finish is called.
  asked.get_future().wait();  // the GET is in progress, the PING queued
  std::atomic<bool> last_ran{false};
  // The first limit is 60 s and the second is zero. finish returns true and runs the last job,
  // while marrow_ended stays false because the server still holds the GET.
  EXPECT_TRUE(threads.finish([&] { last_ran = true; }, std::chrono::seconds(60), std::chrono::milliseconds(0)));
  EXPECT_TRUE(last_ran);
  EXPECT_FALSE(threads.marrow_ended());
  const std::string not_run =
      R"({"ok":false,"error":"the application is quitting: the command was not run"})";
  // The PING queued behind the GET gets the not-run envelope and never reaches the server.
  EXPECT_EQ(answers.wait_for(2).back(), "ping " + not_run);
  threads.invoke(state, call("get_connection_status"), answers.to("status"));
  threads.invoke(state, call("marrow_status"), answers.to("marrow status"));
  // After finish even get_connection_status, a database command, is answered at once as not run.
  EXPECT_EQ(answers.wait_for(4).back(), "marrow status " + not_run);
  release.set_value();
  // Released, the held GET completes, and its answer still reaches its waiter, after the not-run
  // answers.
  EXPECT_EQ(answers.wait_for(5).back(), R"(get {"ok":true,"data":"held"})");
  EXPECT_TRUE(threads.finish({}, std::chrono::milliseconds::max(), std::chrono::milliseconds::max()));
  EXPECT_TRUE(threads.marrow_ended());
  // wait_for(1)[0] is the connect answer, which is first in the list whatever else has arrived.
  EXPECT_EQ(
      answers.wait_for(5),
      (std::vector<std::string>{answers.wait_for(1)[0], "ping " + not_run, "status " + not_run,
                                "marrow status " + not_run, R"(get {"ok":true,"data":"held"})"}));
  // The threads no longer run commands, so the Marrow connection left in state is dropped by
  // calling the handler on the test's own thread.
  test::run(state, "marrow_disconnect");
}

}  // namespace
}  // namespace halden::app
