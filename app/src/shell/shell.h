// The desktop shell: one GTK window "main" holding a WebKitGTK web view that
// shows the application's page from the embedded asset table
// (halden://app/index.html) and talks to it through the bridge.
//
// Threads: the main thread runs the GTK main loop, the page's bridge, the
// native dialogs, the secret store calls (asynchronous) and the run shortcut.
// The application's commands run on two command threads (bridge.h): the
// key-value server's on one, every other on the database's, each one at a
// time in arrival order; an envelope is posted back to the main loop and
// handed to the page there, so the window never freezes while a command
// works, and a stalled key-value server never holds up the database views.
//
// The page: only pages of the app scheme's main frame get answers; navigation
// to any other origin and new windows are refused (blob: and data: links
// become downloads to a file the user picks); every page carries a
// content-security policy that allows only the application's own scripts.
//
// Quitting drops the database connection on its command thread (an embedded
// database writes its final checkpoints and saves its indexes) and waits for
// that up to kShutdownLimit; past it the process ends anyway and the next open
// recovers the directory from its logs. A remote request still waiting on its
// server ends at once as the quit starts (remote::stop_waiting); a key-value
// request still waiting on its server ends with the process.
//
// Setting HALDEN_TRACE_FILE to a path (a FIFO in the window test) makes the
// shell write one line per event of interest: "ready", "focus-in",
// "focus-out", "emit <event>", "invoke <name> ok|error", "download finished",
// "download failed", "quit" (and the page's
// console goes to standard output). Names only:
// never arguments or results, which may hold secrets.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>
#include <string_view>

#include "assets.h"
#include "bridge.h"
#include "state.h"

namespace halden::app::shell {

inline constexpr std::string_view kScheme = "halden";
inline constexpr std::string_view kAppOrigin = "halden://app/";
inline constexpr std::chrono::seconds kShutdownLimit{20};

// The run shortcut, F5 without modifiers, as a window-local shortcut that is
// registered only while the window has focus. While registered, its presses
// are consumed by the shell and never reach the page as keys.
struct RunShortcut {
  bool registered = false;
  bool down = false;  // suppresses the key's auto-repeat: one press, one event

  // False when already registered (the failure is ignored by the callers).
  bool register_f5();
  // False when it was not registered.
  bool unregister_f5();
};

struct Shell {
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  AppContext context;
  AppState state;
  CommandThreads commands;
  RunShortcut shortcut;
  int trace_fd = -1;

  void trace(std::string_view line) const;
  // Calls window.__haldenEmit(name, payload) in the page, when the page is
  // the application's own; dropped when the page has not defined it yet.
  void emit(std::string_view name, const Json& payload);
};

// ---- the parts (one file each) ---------------------------------------------------
// webview.cpp: the web view, its scheme, policies, downloads and the bridge.
WebKitWebView* create_web_view(Shell& shell);
// services.cpp: the shell services of the bridge ("dialog:*", "shell:open",
// "shell:theme", "secret:*"). `answer` is called once with the envelope, on the main thread.
using Answer = std::function<void(std::string envelope)>;
void run_shell_service(Shell& shell, Call call, Answer answer);
// The download destination chooser.
void choose_download_destination(Shell& shell, WebKitDownload* download, const char* suggested);

}  // namespace halden::app::shell
