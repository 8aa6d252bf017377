// The program's entry and the assembly of the window around the command
// handler: the configuration (built on a start-up thread with an 8 MiB stack),
// the states, the default menu, the window "main" and the run shortcut.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/allocator_settings.h"
#include "commands/commands.h"
#include "remote.h"
#include "shell/shell.h"

namespace halden::app::shell {

// ---- the run shortcut -------------------------------------------------------------

bool RunShortcut::register_f5() {
  if (registered) return false;
  registered = true;
  down = false;
  return true;
}

bool RunShortcut::unregister_f5() {
  if (!registered) return false;
  registered = false;
  down = false;
  return true;
}

void Shell::trace(std::string_view line) const {
  if (trace_fd < 0) return;
  std::string text(line);
  text += '\n';
  [[maybe_unused]] ssize_t n = ::write(trace_fd, text.data(), text.size());
}

void Shell::emit(std::string_view name, const Json& payload) {
  if (view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !std::string_view(uri).starts_with(kAppOrigin)) return;
  std::string name_json;
  json::write_string(name, name_json);
  std::string script = "typeof window.__haldenEmit === \"function\" && window.__haldenEmit(" +
                       name_json + ", " + json::write(payload) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  trace("emit " + std::string(name));
}

namespace {

// The run shortcut's handler: a pressed F5 without modifiers emits
// "run-sql-shortcut" with a null payload; releases and other keys do nothing.
void on_run_shortcut(Shell& shell, bool pressed) {
  if (pressed) shell.emit("run-sql-shortcut", Json());
}

// Registers F5 once the window exists, whether or not it has focus yet; a
// failed registration is ignored.
void app_setup(Shell& shell) {
  shell.shortcut.register_f5();
  shell.trace("ready");
}

gboolean on_window_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (event->in) {
    shell.shortcut.register_f5();  // already registered: ignored
    shell.trace("focus-in");
  } else {
    shell.shortcut.unregister_f5();
    shell.trace("focus-out");
  }
  return FALSE;
}

bool is_run_key(const GdkEventKey* event) {
  return event->keyval == GDK_KEY_F5 && (event->state & gtk_accelerator_get_default_mod_mask()) == 0;
}

// Runs before the window hands the key to the web view; returning TRUE
// consumes it.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  RunShortcut& s = shell.shortcut;
  if (!s.registered) return FALSE;
  if (event->type == GDK_KEY_PRESS) {
    if (!is_run_key(event)) return FALSE;
    if (!s.down) {
      s.down = true;
      on_run_shortcut(shell, true);
    }
    return TRUE;
  }
  if (event->keyval != GDK_KEY_F5 || !s.down) return FALSE;
  s.down = false;
  on_run_shortcut(shell, false);
  return TRUE;
}

// ---- the default menu -----------------------------------------------------------------

void editing(GSimpleAction*, GVariant*, gpointer data, const char* command) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.view != nullptr) webkit_web_view_execute_editing_command(shell.view, command);
}

void add_actions(Shell& shell) {
  static const GActionEntry kAppActions[] = {
      {"about",
       [](GSimpleAction*, GVariant*, gpointer data) {
         auto& s = *static_cast<Shell*>(data);
         std::string version(s.context.version);
         gtk_show_about_dialog(s.window, "program-name", "Halden", "version", version.c_str(),
                               "comments", "A workbench for the Halden document database",
                               "logo-icon-name", "io.halden.Halden", nullptr);
       },
       nullptr, nullptr, nullptr, {}},
      {"quit",
       [](GSimpleAction*, GVariant*, gpointer data) {
         g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
       },
       nullptr, nullptr, nullptr, {}},
      {"undo", [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_UNDO); },
       nullptr, nullptr, nullptr, {}},
      {"redo", [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_REDO); },
       nullptr, nullptr, nullptr, {}},
      {"cut", [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_CUT); },
       nullptr, nullptr, nullptr, {}},
      {"copy", [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_COPY); },
       nullptr, nullptr, nullptr, {}},
      {"paste", [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_PASTE); },
       nullptr, nullptr, nullptr, {}},
      {"select-all",
       [](GSimpleAction* a, GVariant* p, gpointer d) { editing(a, p, d, WEBKIT_EDITING_COMMAND_SELECT_ALL); },
       nullptr, nullptr, nullptr, {}},
      {"fullscreen",
       [](GSimpleAction*, GVariant*, gpointer data) {
         GtkWindow* w = static_cast<Shell*>(data)->window;
         GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
         bool full = gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
         full ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
       },
       nullptr, nullptr, nullptr, {}},
      {"minimize",
       [](GSimpleAction*, GVariant*, gpointer data) { gtk_window_iconify(static_cast<Shell*>(data)->window); },
       nullptr, nullptr, nullptr, {}},
      {"zoom",
       [](GSimpleAction*, GVariant*, gpointer data) {
         GtkWindow* w = static_cast<Shell*>(data)->window;
         gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
       },
       nullptr, nullptr, nullptr, {}},
      {"close",
       [](GSimpleAction*, GVariant*, gpointer data) { gtk_window_close(static_cast<Shell*>(data)->window); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(shell.app), kAppActions, G_N_ELEMENTS(kAppActions), &shell);
}

GMenuItem* item(const char* label, const char* action, const char* accel = nullptr) {
  GMenuItem* i = g_menu_item_new(label, action);
  if (accel != nullptr) g_menu_item_set_attribute(i, "accel", "s", accel);
  return i;
}

void append(GMenu* menu, GMenuItem* i) {
  g_menu_append_item(menu, i);
  g_object_unref(i);
}

GMenu* section(std::initializer_list<GMenuItem*> items) {
  GMenu* s = g_menu_new();
  for (GMenuItem* i : items) append(s, i);
  return s;
}

void add_section(GMenu* menu, GMenu* s) {
  g_menu_append_section(menu, nullptr, G_MENU_MODEL(s));
  g_object_unref(s);
}

void add_submenu(GMenu* bar, const char* label, GMenu* menu) {
  g_menu_append_submenu(bar, label, G_MENU_MODEL(menu));
  g_object_unref(menu);
}

// The default menu in its Linux form. The edit items show the usual keys but
// do not take them: the web view handles them itself in text fields and the
// editor, so they never run twice.
void install_menu(Shell& shell) {
  add_actions(shell);
  GMenu* bar = g_menu_new();

  GMenu* app_menu = g_menu_new();
  add_section(app_menu, section({item("About Halden", "app.about")}));
  add_section(app_menu, section({item("Quit Halden", "app.quit", "<Primary>q")}));
  add_submenu(bar, "Halden", app_menu);

  GMenu* edit = g_menu_new();
  add_section(edit, section({item("Undo", "app.undo", "<Primary>z"),
                             item("Redo", "app.redo", "<Primary><Shift>z")}));
  add_section(edit, section({item("Cut", "app.cut", "<Primary>x"), item("Copy", "app.copy", "<Primary>c"),
                             item("Paste", "app.paste", "<Primary>v"),
                             item("Select All", "app.select-all", "<Primary>a")}));
  add_submenu(bar, "Edit", edit);

  GMenu* view = g_menu_new();
  add_section(view, section({item("Toggle Full Screen", "app.fullscreen")}));
  add_submenu(bar, "View", view);

  GMenu* window = g_menu_new();
  add_section(window, section({item("Minimize", "app.minimize"), item("Zoom", "app.zoom")}));
  add_section(window, section({item("Close Window", "app.close")}));
  add_submenu(bar, "Window", window);

  gtk_application_set_menubar(shell.app, G_MENU_MODEL(bar));
  g_object_unref(bar);

  const char* quit[] = {"<Primary>q", nullptr};
  const char* full[] = {"F11", nullptr};
  const char* minimize[] = {"<Primary>m", nullptr};
  const char* close[] = {"<Primary>w", nullptr};
  gtk_application_set_accels_for_action(shell.app, "app.quit", quit);
  gtk_application_set_accels_for_action(shell.app, "app.fullscreen", full);
  gtk_application_set_accels_for_action(shell.app, "app.minimize", minimize);
  gtk_application_set_accels_for_action(shell.app, "app.close", close);
}

// ---- the window ------------------------------------------------------------------------

void create_window(Shell& shell) {
  const WindowConfig& cfg = shell.context.window;
  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.window = GTK_WINDOW(window);
  std::string title(cfg.title);
  gtk_window_set_title(shell.window, title.c_str());
  gtk_window_set_default_size(shell.window, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);

  GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell.context.window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_icon(shell.window, icon);
  g_object_unref(icon);

  shell.view = create_web_view(shell);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));

  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_window_focus), &shell);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_window_focus), &shell);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), &shell);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), &shell);

  std::string start = std::string(kAppOrigin) + std::string(cfg.start_page);
  webkit_web_view_load_uri(shell.view, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

void on_activate(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window != nullptr) {
    gtk_window_present(shell.window);
    return;
  }
  create_window(shell);
  app_setup(shell);
}

void on_startup(GApplication*, gpointer data) { install_menu(*static_cast<Shell*>(data)); }

// Drops the connection in order on the database's command thread, after the
// command in progress (a remote one stops waiting on its server at once); the
// commands still queued are never run (the window is gone). The process ends after this (`run`), a key-value request still
// waiting on its server with it.
void on_shutdown(GApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.trace("quit");
  remote::stop_waiting();
  bool closed = shell.commands.finish(
      [&shell] { commands::connection::disconnect(shell.state.backend); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit), std::chrono::milliseconds(0));
  if (!closed) {
    std::fputs("[shell] the database did not close in time; it will recover on the next open\n", stderr);
    std::fflush(stderr);
    std::_Exit(0);
  }
}

// Builds the configuration on a thread with an 8 MiB stack, joined at once.
AppContext build_context_on_startup_thread(const AssetTable& assets) {
  struct Job {
    const AssetTable* assets;
    AppContext context;
    bool ok = false;
  } job{&assets, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        j->context = build_app_context(*j->assets);
        j->ok = true;
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.ok) {
    std::fputs("building the generated application context failed\n", stderr);
    std::exit(101);
  }
  return std::move(job.context);
}

}  // namespace

int run() {
  // The page's persistent storage and the web view's caches live under the
  // user's XDG data and cache homes (create_web_view).
  auto* shell = new Shell();  // lives until the process ends
  shell->context = build_context_on_startup_thread(embedded_assets());
  if (const char* trace = std::getenv("HALDEN_TRACE_FILE"); trace != nullptr && *trace != '\0') {
    shell->trace_fd = ::open(trace, O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  g_set_prgname("halden");
  g_set_application_name("Halden");
  std::string id(shell->context.identifier);
  // Not unique: every start is its own process with its own window (the data
  // directory's lock keeps two processes from opening one database).
  shell->app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), shell);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(on_shutdown), shell);
  // The application reads no command-line arguments.
  int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  if (status != 0) {
    std::fputs("running the application failed\n", stderr);
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace halden::app::shell

int main() {
  // Before any thread starts; a refusal only leaves glibc's defaults.
  (void)halden::tune_allocator_for_database_process();
  return halden::app::shell::run();
}
