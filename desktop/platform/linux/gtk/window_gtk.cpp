// The dashboard's and the companion's window on Linux: GTK with a WebKitGTK
// view. Built into HeronVPN-window.so, never into the program itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/linux/gtk/gtkmodule.h"

// The program's icon, the same file the Windows build carries as icon 1.
#ifdef HERON_ICON_FILE
asm(".section .rodata\n"
    ".balign 16\n"
    "heron_icon_bytes:\n"
    ".incbin \"" HERON_ICON_FILE "\"\n"
    "heron_icon_end:\n"
    ".balign 8\n"
    "heron_icon_size:\n"
    ".quad heron_icon_end - heron_icon_bytes\n"
    ".previous\n");
extern "C" const unsigned char heron_icon_bytes[] asm("heron_icon_bytes");
extern "C" const unsigned long heron_icon_size asm("heron_icon_size");
#endif

namespace heron::windowmodule {

namespace {

GdkPixbuf* appIcon() {
#ifdef HERON_ICON_FILE
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, heron_icon_bytes, heron_icon_size, nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    icon = gdk_pixbuf_loader_get_pixbuf(loader);
    if (icon) g_object_ref(icon);
  }
  g_object_unref(loader);
  return icon;
#else
  return nullptr;
#endif
}

// A development backend (HERON_API) carries a certificate from the authority
// named by HERON_CA, which the web engine does not know, so its pictures would
// not load. Its certificate is fetched and checked against that authority
// here, then allowed for that one host.
void trustDevelopmentBackend(WebKitWebContext* ctx) {
  const std::string &ca = host->devCa, &api = host->devApi;
  if (ca.empty() || !api.starts_with("https://")) return;
  GError* err = nullptr;
  GUri* uri = g_uri_parse(api.c_str(), G_URI_FLAGS_NONE, nullptr);
  GTlsDatabase* db = g_tls_file_database_new(ca.c_str(), nullptr);
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* conn = nullptr;
  GSocketConnectable* id = nullptr;
  GIOStream* tls = nullptr;
  if (uri && db && g_uri_get_host(uri)) {
    const char* name = g_uri_get_host(uri);
    int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    g_socket_client_set_timeout(client, 5);
    conn = g_socket_client_connect_to_host(client, name, guint16(port), nullptr, nullptr);
    id = g_network_address_new(name, guint16(port));
    if (conn) tls = g_tls_client_connection_new(G_IO_STREAM(conn), id, nullptr);
    if (tls) {
      g_tls_connection_set_database(G_TLS_CONNECTION(tls), db);
      // The handshake fails unless the certificate chains to the authority and names the host.
      if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &err)) {
        if (GTlsCertificate* cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls)))
          webkit_web_context_allow_tls_certificate_for_host(ctx, cert, name);
      } else {
        std::fprintf(stderr, "HeronVPN: the backend’s certificate isn’t from the authority named by HERON_CA: %s\n",
                     err ? err->message : "handshake failed");
      }
    }
  }
  if (err) g_error_free(err);
  if (tls) g_object_unref(tls);
  if (id) g_object_unref(id);
  if (conn) g_object_unref(conn);
  g_object_unref(client);
  if (db) g_object_unref(db);
  if (uri) g_uri_unref(uri);
}

// The document the host loads has this address; anything else in the main
// frame is a page of someone else's and never gets the bound functions.
constexpr const char* kDocument = "about:blank";

class gtkWindow final : public windowHost {
 public:
  explicit gtkWindow(const windowOptions& o) : nonce_(host->nonce()) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, o.title.c_str());
    gtk_window_set_default_size(window_, o.width, o.height);
    if (o.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    if (o.icon != 0)
      if (GdkPixbuf* icon = appIcon()) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
      }

    content_ = webkit_user_content_manager_new();
    // Calls are answered in the message's own reply: an answer run as a
    // script cost the page a compile for every poll.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "heron", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::heron", G_CALLBACK(onMessage), this);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, o.devTools);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onCrash), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    if (o.focusOnActivate) g_signal_connect(window_, "notify::is-active", G_CALLBACK(onActive), this);
    destroyId_ = g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  }

  ~gtkWindow() override {
    *alive_ = false;
    if (window_) {
      g_signal_handler_disconnect(window_, destroyId_);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(content_);
  }

  void* native() override { return window_; }

  void setMinSize(int width, int height) override {
    // On the page rather than the window: the bound is on the client area,
    // as the sizes given at creation are.
    if (view_) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  }

  void setSize(int width, int height) override {
    if (!window_) return;
    gtk_window_set_default_size(window_, width, height);
    gtk_window_resize(window_, width, height);
  }

  void showMaximised() override {
    if (!window_) return;
    gtk_window_maximize(window_);
    show();
  }

  void show() override {
    if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
  }

  void bind(const std::string& name, handler fn) override {
    handlers_[name] = std::move(fn);
    installBridge();
  }

  void loadHTML(const std::string& html) override {
    if (view_) webkit_web_view_load_html(view_, html.c_str(), nullptr);
  }

  void run() override {
    if (window_) gtk_main();
  }

  void post(std::function<void()> fn) override {
    struct job {
      std::shared_ptr<std::atomic<bool>> alive;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<job*>(p);
          if (*j->alive) j->fn();
          return G_SOURCE_REMOVE;
        },
        new job{alive_, std::move(fn)}, [](gpointer p) { delete static_cast<job*>(p); });
  }

  void quit() override {
    g_idle_add([](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }

 private:
  // The page sees each bound name as a function returning a promise. Calls
  // carry this window's nonce, so a frame of another origin that posts to the
  // channel is not taken for the page.
  void installBridge() {
    std::string script = host->bridgeScript(handlers_, nonce_, "window.webkit.messageHandlers.heron", "",
                                            pagebridge::settleBy::reply);
    webkit_user_content_manager_remove_all_scripts(content_);
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, us);
    webkit_user_script_unref(us);
  }

  void received(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!jsc_value_is_string(value) || !uri || std::string_view(uri) != kDocument) {
      webkit_script_message_reply_return_error_message(reply, "not a call of this window’s page");
      return;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);  // a file's text may be 35 MB: one copy is enough
    auto out = host->bridgeReply(text, nonce_, handlers_);
    if (!out) {
      webkit_script_message_reply_return_error_message(reply, "not a call of this window’s page");
      return;
    }
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), out->c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    static_cast<gtkWindow*>(self)->received(value, reply);
    return TRUE;
  }

  // Only the host's own document stays in the window: a link to the web goes
  // to the user's browser, and no page opens windows of its own.
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = req ? webkit_uri_request_get_uri(req) : "";
    bool ours = uri == kDocument || uri.starts_with(std::string(kDocument) + "#");
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) return FALSE;
    if (webkit_navigation_action_is_user_gesture(action) && uri.starts_with("https://")) host->openAddress(uri);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }

  static void onCrash(WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
    // A crashed page would leave a blank window; loading it again restores it.
    webkit_web_view_reload(v);
  }

  static void onActive(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    if (w->window_ && gtk_window_is_active(w->window_) && w->view_) gtk_widget_grab_focus(GTK_WIDGET(w->view_));
  }

  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    w->window_ = nullptr;
    w->view_ = nullptr;
    gtk_main_quit();
  }

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  gulong destroyId_ = 0;
  pagebridge::handlers handlers_;
  std::string nonce_;
  // Jobs posted from other threads may outlive the window.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace

namespace {
// The primary monitor's size, packed; 0 until the display is open. Read from
// any thread, written on GTK's own whenever the screen changes.
std::atomic<uint64_t> monitorSize{0};

void noteMonitor() {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
  if (!m && d && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  if (r.width > 0 && r.height > 0) monitorSize = uint64_t(uint32_t(r.width)) << 32 | uint32_t(r.height);
}

void screenChanged(GdkScreen*, gpointer) { noteMonitor(); }
}  // namespace

bool screenSize(int* width, int* height) {
  uint64_t s = monitorSize;
  if (!s) return false;
  *width = int(s >> 32);
  *height = int(uint32_t(s));
  return true;
}

std::expected<std::unique_ptr<windowHost>, Error> createWindow(const windowOptions& o) {
  static bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    noteMonitor();
    if (GdkScreen* sc = gdk_screen_get_default()) {
      g_signal_connect(sc, "size-changed", G_CALLBACK(screenChanged), nullptr);
      g_signal_connect(sc, "monitors-changed", G_CALLBACK(screenChanged), nullptr);
    }
    // Chosen once, before the first web view exists.
    webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);
    trustDevelopmentBackend(webkit_web_context_get_default());
    return true;
  }();
  if (!ready) {
    const char* d = std::getenv("DISPLAY");
    return std::unexpected(Error(std::string("cannot open display ") + (d ? d : "")));
  }
  return std::unique_ptr<windowHost>(new gtkWindow(o));
}

const hostTable* host = nullptr;

}  // namespace heron::windowmodule

// Called once by the program; a program of another build gets nothing.
extern "C" [[gnu::visibility("default")]] const heron::windowmodule::moduleTable* heron_window_module(
    const heron::windowmodule::hostTable* h) {
  using namespace heron::windowmodule;
  static_assert(std::is_same_v<decltype(&heron_window_module), entryFn>);
  if (!h || h->version != kVersion) return nullptr;
  host = h;
  static const moduleTable table{
      .version = kVersion, .createWindow = createWindow, .petLayout = petLayout, .petMove = petMove,
      .screenSize = screenSize};
  return &table;
}
