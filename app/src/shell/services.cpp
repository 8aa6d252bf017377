// The shell services of the bridge: native open, save and message dialogs,
// opening with the system's default handler, GTK's dark variant following the
// page's theme, and the system secret store
// (Secret Service through libsecret). All run on the main thread and never
// block it: dialogs and secret calls answer from their callbacks.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace halden::app::shell {

namespace {

// ---- dialogs -------------------------------------------------------------------------

// A pattern that matches an extension in any letter case ("*.[jJ][sS][oO][nN]").
std::string extension_pattern(std::string_view ext) {
  // A bare "*" stays as it is, so that filter matches every file name and not only names with a
  // dot. Any other extension becomes a "*." pattern, e.g. "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]"
  // and "mp3" gives "*.[mM][pP]3".
  if (ext == "*") return "*";
  std::string p = "*.";
  for (char c : ext) {
    // The case mapping covers ASCII letters only. Other bytes, such as digits, dots or UTF-8
    // bytes, have lower == upper and fall to the branches below.
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower != upper) {
      p += '[';
      p += lower;
      p += upper;
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // Glob metacharacters go inside a bracket so they match themselves, e.g. "?" becomes "[?]".
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

// Each FileFilter becomes one GTK filter under its name, with one case-insensitive pattern per
// extension, added in the order given.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Carries the page's answer and the selection mode from show_chooser to on_chooser_response
// through the signal's user data.
struct DialogDone {
  Answer answer;
  bool multiple = false;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the DialogDone that show_chooser allocated; it is freed when this callback
  // returns.
  std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
  // Stays null on cancel, or when no file name is available, so a dismissed dialog answers ok with
  // null rather than an error.
  Json result;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (done->multiple) {
      result = Json::array();
      // The list and its strings are newly allocated. Each name is copied into the Json array
      // before both are freed; an empty selection gives an empty array.
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) result.push_back(Json(static_cast<char*>(n->data)));
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = Json(name);
      g_free(name);
    }
  }
  // The page is answered before the dialog's last reference is dropped.
  done->answer(envelope_ok(result));
  // Releases the reference returned by gtk_file_chooser_native_new in show_chooser.
  g_object_unref(dialog);
}

void show_chooser(Shell& shell, GtkFileChooserAction action, const std::optional<std::string>& title,
                  const char* accept, const std::vector<FileFilter>& filters, bool multiple,
                  const std::optional<std::string>& default_path, Answer answer) {
  // Without a title from the page, the dialog is titled "Save" for saves and "Open" for every
  // other action, folders included.
  std::string t = title.value_or(action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save" : "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(t.c_str(), shell.window, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Always false for saves, since run_shell_service passes false there.
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  add_filters(chooser, filters);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // GTK asks before replacing an existing file, so the page gets a path only after the user has
    // confirmed.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // The default path is split into folder and name, e.g. "/home/u/out.json" gives folder
    // "/home/u" and name "out.json".
    if (default_path && !default_path->empty()) {
      char* dir = g_path_get_dirname(default_path->c_str());
      char* base = g_path_get_basename(default_path->c_str());
      // A bare name such as "out.json" has dirname "."; that folder is not set, and only the name
      // is filled in.
      if (default_path->find('/') != std::string::npos) gtk_file_chooser_set_current_folder(chooser, dir);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(dir);
      g_free(base);
    }
  }
  // The DialogDone is freed by on_chooser_response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response),
                   (new DialogDone{std::move(answer), multiple}));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // Returns at once; the answer comes later from the "response" signal.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message(Shell& shell, const MessageDialogRequest& r, Answer answer) {
  // Error and Warning map to their GTK types; every other kind shows as information.
  GtkMessageType type = r.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : r.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
  // The message is passed through "%s", so any '%' in the page's text is shown as written and not
  // read as a format directive.
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_OK, "%s", r.message.c_str());
  if (r.title) gtk_window_set_title(GTK_WINDOW(dialog), r.title->c_str());
  // Any response, OK or closing the window, answers ok with null.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                     std::unique_ptr<Answer> a(static_cast<Answer*>(data));
                     // The dialog is destroyed first, and the heap Answer is freed by the
                     // unique_ptr when the lambda returns.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     (*a)(envelope_ok(Json()));
                   }),
                   new Answer(std::move(answer)));
  gtk_widget_show(dialog);
}

// ---- the secret store ------------------------------------------------------------------

const SecretSchema* secret_schema() {
  // One string attribute, "key", identifies an item; the entry with a null name ends the attribute
  // list. With no flags, libsecret also matches items by this schema's name.
  static const SecretSchema schema = {
      "io.halden.Halden.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The schema is a function-local static, so every call returns the same stable address.
  return &schema;
}

// Consumes the error: it is freed here, so callers must not touch it afterwards.
std::string secret_error(GError* error) {
  std::string text = "secret store: ";
  text += error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

void secret_call(const std::string& name, const std::string& key, const std::optional<std::string>& secret,
                 Answer answer) {
  // A single heap Answer is made for whichever branch runs; each async callback takes it back into
  // a unique_ptr.
  auto* a = new Answer(std::move(answer));
  if (name == "secret:available") {
    // Reachable means a Secret Service answers on the session bus.
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, nullptr,
                       +[](GObject*, GAsyncResult* res, gpointer data) {
                         std::unique_ptr<Answer> done(static_cast<Answer*>(data));
                         GError* error = nullptr;
                         // Only whether a service came back matters: the error text is dropped and
                         // the service reference released.
                         SecretService* service = secret_service_get_finish(res, &error);
                         if (error != nullptr) g_error_free(error);
                         if (service != nullptr) g_object_unref(service);
                         (*done)(envelope_ok(Json(service != nullptr)));
                       },
                       a);
  } else if (name == "secret:get") {
    // Looks the item up by key=<key>; the variadic attribute list ends with nullptr.
    secret_password_lookup(secret_schema(), nullptr,
                           +[](GObject*, GAsyncResult* res, gpointer data) {
                             std::unique_ptr<Answer> done(static_cast<Answer*>(data));
                             GError* error = nullptr;
                             gchar* value = secret_password_lookup_finish(res, &error);
                             // The void call's result is returned to leave the lambda, so a failed
                             // lookup answers with one error envelope only.
                             if (error != nullptr) return (*done)(envelope_error(secret_error(error)));
                             // A key with no stored item answers ok with null, not an error.
                             Json result = value == nullptr ? Json() : Json(value);
                             // libsecret's secret_password_free clears the password's memory
                             // before freeing it.
                             if (value != nullptr) secret_password_free(value);
                             (*done)(envelope_ok(result));
                           },
                           a, "key", key.c_str(), nullptr);
  } else if (name == "secret:set") {
    // The label names the item in the default collection, e.g. key "db/main" is stored as "Halden:
    // db/main".
    std::string label = "Halden: " + key;
    // The secret is dereferenced without a check; run_shell_service fills it for "secret:set"
    // only, which is the one name that reaches this branch.
    secret_password_store(secret_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret->c_str(), nullptr,
                          +[](GObject*, GAsyncResult* res, gpointer data) {
                            std::unique_ptr<Answer> done(static_cast<Answer*>(data));
                            GError* error = nullptr;
                            secret_password_store_finish(res, &error);
                            if (error != nullptr) return (*done)(envelope_error(secret_error(error)));
                            (*done)(envelope_ok(Json()));
                          },
                          a, "key", key.c_str(), nullptr);
  } else {
    // Only "secret:delete" reaches this branch. Clearing a key that holds nothing is not an error,
    // so it answers ok with null.
    secret_password_clear(secret_schema(), nullptr,
                          +[](GObject*, GAsyncResult* res, gpointer data) {
                            std::unique_ptr<Answer> done(static_cast<Answer*>(data));
                            GError* error = nullptr;
                            secret_password_clear_finish(res, &error);
                            if (error != nullptr) return (*done)(envelope_error(secret_error(error)));
                            (*done)(envelope_ok(Json()));
                          },
                          a, "key", key.c_str(), nullptr);
  }
}

}  // namespace

void run_shell_service(Shell& shell, Call call, Answer answer) {
  ArgReader args(call.name, call.args);
  const std::string& name = call.name;
  // Captures answer by reference, so it is used only on paths that have not moved answer away.
  auto fail = [&](const std::string& error) { answer(envelope_error(error)); };
  if (name == "dialog:open") {
    auto r = read_open_dialog(args);
    if (!r) return fail(r.error());
    // A directory request turns the open dialog into a folder picker; folders and multiple
    // selection both go through the same chooser.
    auto action = r->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    return show_chooser(shell, action, r->title, "_Open", r->filters, r->multiple, std::nullopt, std::move(answer));
  }
  if (name == "dialog:save") {
    auto r = read_save_dialog(args);
    if (!r) return fail(r.error());
    return show_chooser(shell, GTK_FILE_CHOOSER_ACTION_SAVE, r->title, "_Save", r->filters, false, r->default_path,
                        std::move(answer));
  }
  if (name == "dialog:message") {
    auto r = read_message_dialog(args);
    if (!r) return fail(r.error());
    return show_message(shell, *r, std::move(answer));
  }
  if (name == "shell:open") {
    auto target = args.text("target");
    if (!target) return fail(target.error());
    // shell_open_uri turns the target into a URI or refuses it; a refusal goes back with its own
    // error text.
    auto uri = shell_open_uri(*target);
    if (!uri) return fail(uri.error());
    GError* error = nullptr;
    // Fails at once when no handler can take the URI; the GError is freed after its message is
    // copied.
    if (!gtk_show_uri_on_window(shell.window, uri->c_str(), GDK_CURRENT_TIME, &error)) {
      std::string text = "cannot open " + *target + ": " + (error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
      return fail(text);
    }
    return answer(envelope_ok(Json()));
  }
  if (name == "shell:theme") {
    // The page's theme, for what GTK draws itself: the open list of a select
    // box and the window's menu bar take GTK's dark variant with the page's
    // dark theme. (The page's own controls follow its CSS colour scheme.)
    auto dark = args.optional_bool("dark", false);
    if (!dark) return fail(dark.error());
    // The setting is process-wide, so every GTK window in the process switches variant.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", *dark ? TRUE : FALSE, nullptr);
    return answer(envelope_ok(Json()));
  }
  // Availability needs no key, so an empty one is passed.
  if (name == "secret:available") return secret_call(name, "", std::nullopt, std::move(answer));
  if (name == "secret:get" || name == "secret:set" || name == "secret:delete") {
    auto key = args.text("key");
    if (!key) return fail(key.error());
    std::optional<std::string> secret;
    // Only "secret:set" reads a secret, so the optional is engaged exactly when secret_call
    // dereferences it.
    if (name == "secret:set") {
      auto s = args.text("secret");
      if (!s) return fail(s.error());
      secret = std::move(*s);
    }
    return secret_call(name, *key, secret, std::move(answer));
  }
  // A name that matches none of the branches above answers with a not-found error.
  fail(not_found_error(name));
}

void choose_download_destination(Shell& shell, WebKitDownload* download, const char* suggested) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new("Save", shell.window, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  // A null or empty suggestion leaves the name field as GTK sets it.
  if (suggested != nullptr && *suggested != '\0') gtk_file_chooser_set_current_name(chooser, suggested);
  // Keeps the download alive until the dialog answers; the callback drops this reference.
  g_object_ref(download);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     auto* dl = static_cast<WebKitDownload*>(data);
                     // WebKit takes a URI as a download destination, so the chooser's URI is used
                     // and not a file name.
                     char* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d))
                                                                  : nullptr;
                     if (uri != nullptr) {
                       // The user confirmed replacing an existing file.
                       webkit_download_set_allow_overwrite(dl, TRUE);
                       webkit_download_set_destination(dl, uri);
                       g_free(uri);
                     } else {
                       // Dismissing the dialog cancels the download, and WebKit writes nothing.
                       webkit_download_cancel(dl);
                     }
                     g_object_unref(dl);
                     // Drops the reference from gtk_file_chooser_native_new, after the download
                     // has been released.
                     g_object_unref(d);
                   }),
                   download);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace halden::app::shell
