// The web view: the app scheme serving the asset table, the navigation and
// window policies, downloads, and the bridge that hands the page's calls to
// the command threads or the shell services.
#include <libsoup/soup.h>

#include <memory>
#include <string>

#include "shell/shell.h"

namespace halden::app::shell {

namespace {

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin);
}

// ---- the app scheme ---------------------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = find_asset(*shell.context.assets, path == nullptr ? "" : path);
  auto bytes = asset == nullptr ? CmdResult<std::string>(std::unexpected(std::string("no page")))
                                : asset_bytes(*asset);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell.context.content_security_policy.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// ---- policies ----------------------------------------------------------------------

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string_view u = uri == nullptr ? "" : uri;
      if (is_app_uri(uri) || u == "about:blank" || u == "about:srcdoc") {
        webkit_policy_decision_use(decision);
      } else if (u.starts_with("blob:") || u.starts_with("data:")) {
        // A file the page made (an export): saved where the user says.
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(r)) {
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// The page may read the clipboard (paste into its editors); every other
// permission (notifications, media, geolocation, ...) is refused: the page
// needs none of them.
gboolean decide_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer shell) -> gboolean {
                     choose_download_destination(*static_cast<Shell*>(shell), d, suggested);
                     return TRUE;
                   }),
                   data);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer shell) {
                     static_cast<Shell*>(shell)->trace("download finished");
                   }),
                   data);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer shell) {
                     static_cast<Shell*>(shell)->trace("download failed");
                   }),
                   data);
}

// ---- the bridge -----------------------------------------------------------------------

// One call waiting for its envelope. Holds its references until answered;
// made, answered and released on the main loop only (its script context is
// not for other threads).
struct PendingReply {
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, Shell* s)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), shell(s) {}

  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Shell* shell;
  std::string name;
  // The call came as JSON text: the envelope goes back as its JSON text too.
  bool as_text = false;

  void answer(const std::string& envelope) {
    JSCValue* value = as_text ? jsc_value_new_string(context, envelope.c_str())
                              : jsc_value_new_from_json(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    shell->trace("invoke " + name + (envelope.starts_with("{\"ok\":true") ? " ok" : " error"));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), &shell);
  // Only the application's own page is answered.
  if (!is_app_uri(webkit_web_view_get_uri(shell.view))) {
    pending->answer(envelope_error("refused: the page is not the application's own"));
    return TRUE;
  }
  // A call may come as JSON text, and is then answered in JSON text: an
  // object handed between the page's process and ours does not keep the order
  // of its members, and the members of a document are the user's data (the
  // page's own client sends text; an object is read all the same).
  pending->as_text = jsc_value_is_string(value);
  char* text = pending->as_text ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  auto call = parse_call(text == nullptr ? "" : text);
  g_free(text);
  if (!call) {
    pending->answer(envelope_error(call.error()));
    return TRUE;
  }
  pending->name = call->name;
  if (is_shell_service(call->name)) {
    run_shell_service(shell, std::move(*call), [pending](std::string envelope) { pending->answer(envelope); });
    return TRUE;
  }
  // The command runs on its command thread; its envelope comes back to the
  // main loop, where the page is answered. The reply and its script context
  // are released on the main loop too: the callback hands its reference over
  // rather than keeping a copy, because the command thread destroys the
  // callback after it ran, and the last reference dropped there would tear
  // down the page's script context on that thread while the main loop uses it
  // for the next call.
  auto answer = [pending = std::move(pending)](std::string envelope) mutable {
    struct Done {
      std::shared_ptr<PendingReply> pending;
      std::string envelope;
    };
    auto* done = new Done{std::move(pending), std::move(envelope)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* d = static_cast<Done*>(p);
          d->pending->answer(d->envelope);
          return G_SOURCE_REMOVE;
        },
        done, [](gpointer p) { delete static_cast<Done*>(p); });
  };
  shell.commands.invoke(shell.state, std::move(*call), std::move(answer));
  return TRUE;
}

}  // namespace

WebKitWebView* create_web_view(Shell& shell) {
  // Persistent storage of the page (local storage among it) under
  // $XDG_DATA_HOME/halden/webview; caches under $XDG_CACHE_HOME.
  char* data_dir = g_build_filename(g_get_user_data_dir(), "halden", "webview", nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), "halden", "webview", nullptr);
  WebKitWebsiteDataManager* data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir, "base-cache-directory", cache_dir,
      nullptr));
  g_free(data_dir);
  g_free(cache_dir);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &shell);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "halden", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::halden", G_CALLBACK(on_message), &shell);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // With the trace on (tests, diagnosis), the page's console goes to stdout.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.trace_fd >= 0);

  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  g_signal_connect(view, "permission-request", G_CALLBACK(decide_permission), &shell);
  return view;
}

}  // namespace halden::app::shell
