#include "app/platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/context/app_config.h"
#include "app/lib/ipc/injected.h"
#include "app/platform/app_handle.h"
#include "app/platform/folder_choice.h"
#include "app/platform/gtk/icon_image.h"
#include "app/platform/gtk/opener.h"
#include "app/platform/gtk/page_bridge.h"
#include "app/platform/gtk/window_state.h"
#include "app/platform/headless_platform.h"
#include "app/updater_channel/install.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/log.h"

namespace kelvane::platform::gtk {
namespace {

using vintrel::json::Json;

constexpr std::string_view kLogTag = "gtk";
// The folder dialog's answer to a folder that was not there when it opened (a mistyped path).
// A call's body is read into memory before the gate sees it; a page cannot make the shell hold
// more than this for one call.
constexpr gsize kMaxBodyBytes = 256U * 1024U * 1024U;
constexpr gint kRevealTimeoutMs = 3000;

std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

// Runs posted work once on the main loop.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

void post_to_main(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  drop_posted);
}

// Children of the opener: an argument vector, no shell, stdin from /dev/null, their own process
// group, reaped when they end so that none is left a zombie.
Done spawn_detached(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_STDIN_FROM_DEV_NULL);
  const auto own_group = [](gpointer) {
    (void)setpgid(0, 0);
  };
  if (g_spawn_async(nullptr, argv.data(), nullptr, flags, own_group, nullptr, &pid, &error) ==
      FALSE) {
    return vintrel::Err(args.front() + ": " + gerror_text(error, "cannot start"));
  }
  g_child_watch_add(
      pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return {};
}

struct Window {
  std::string label;
  context::WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool loaded = false;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool minimizable = true;
  // The latest configure event's position and size, in logical pixels.
  std::optional<std::array<gint, 4>> configured;
};

}  // namespace

struct GtkPlatform::Impl {
  Impl(GtkPlatform& platform, GtkOptions given)
      : owner(platform), options(std::move(given)),
        states(WindowStates::load(options.window_state_file)),
        main_thread(std::this_thread::get_id()) {}
  ~Impl() {
    for (WebKitURISchemeRequest* call : early_calls) g_object_unref(call);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  GtkPlatform& owner;
  GtkOptions options;
  WindowStates states;
  std::thread::id main_thread;
  bool started = false;
  bool quitting = false;
  int exit_status = 0;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<Window>> windows;  // main thread only
  mutable std::mutex labels_mutex;
  std::vector<std::string> labels;  // every thread reads this copy
  // Windows asked for off the main thread and not made yet; they count as taken labels.
  std::vector<std::string> pending_labels;
  PageServer pages;
  // Set once the pages may load (`load_pages`, else `run`); empty before.
  std::string invoke_key;
  CallHandler on_call;
  // Calls that came before `run` gave the handler, each with a reference of its own; `run`
  // delivers them first.
  std::vector<WebKitURISchemeRequest*> early_calls;
  MenuHandler on_menu;
  MenuHandler on_tray;
  RunEventHandler on_run_event;
  // The application menu's items by id, for relabelling.
  std::vector<std::pair<std::string, GtkWidget*>> menu_items;
  AppIndicator* indicator = nullptr;
  bool notify_ready = false;

  [[nodiscard]] bool on_main() const { return std::this_thread::get_id() == main_thread; }

  Window* find(std::string_view label) {
    for (auto& window : windows) {
      if (window->label == label) return window.get();
    }
    return nullptr;
  }
  Window* find(WebKitWebView* view) {
    for (auto& window : windows) {
      if (window->view == view) return window.get();
    }
    return nullptr;
  }
  // A window queued for creation counts: changes posted after it run after it is made.
  [[nodiscard]] bool has_label(std::string_view label) const {
    std::lock_guard guard(labels_mutex);
    return label_taken_locked(label);
  }
  // Takes `label` for a window that the main loop makes later; false when it is taken.
  bool reserve_label(const std::string& label) {
    std::lock_guard guard(labels_mutex);
    if (label_taken_locked(label)) return false;
    pending_labels.push_back(label);
    return true;
  }
  // With `labels_mutex` held.
  [[nodiscard]] bool label_taken_locked(std::string_view label) const {
    return std::find(labels.begin(), labels.end(), label) != labels.end() ||
           std::find(pending_labels.begin(), pending_labels.end(), label) != pending_labels.end();
  }
  void release_label(const std::string& label) {
    std::lock_guard guard(labels_mutex);
    pending_labels.erase(std::remove(pending_labels.begin(), pending_labels.end(), label),
                         pending_labels.end());
  }
  void publish_labels() {
    std::vector<std::string> now;
    now.reserve(windows.size());
    for (const auto& window : windows) now.push_back(window->label);
    std::lock_guard guard(labels_mutex);
    labels = std::move(now);
  }

  Done start();
  void load_page(Window& window);
  void remember(const Window& window);
  void save_states();
  void quit(int status);
  // The handler's answer; false without a handler.
  bool deliver(const RunEvent& event) { return on_run_event && on_run_event(event); }
  void request_exit(std::optional<int> code);
  Done on_window(std::string_view label, const std::function<void(Window&)>& change);
};

namespace {

// --- pages and calls ---------------------------------------------------------------------------

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type,
            std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, std::string_view why) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, std::string(why).c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  if (!impl->pages) return fail_request(request, "no pages are served");
  auto asset = impl->pages(webkit_uri_scheme_request_get_uri(request));
  if (!asset) return fail_request(request, asset.error());
  std::vector<std::pair<std::string, std::string>> headers;
  if (asset->content_security_policy) {
    headers.emplace_back("Content-Security-Policy", *asset->content_security_policy);
  }
  finish(request, 200, asset->mime_type, std::move(asset->body), headers);
}

// The only origin that may read an answer: other origins' calls are refused by the gate, and
// without this header their pages cannot even see the refusal.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", std::string(context::kAppOrigin)},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers",
           "content-type, " + std::string(kInvokeKeyHeader) + ", " + std::string(kFileNameHeader)},
          {"Vary", "Origin"}};
}

void answer_call(WebKitURISchemeRequest* request, const IpcAnswer& answer) {
  finish(request, answer.status, "application/json", answer.body, cors_headers());
}

// Keeps one call's request until it is answered. An answer can come from any thread; the request
// is finished and released on the main thread. A call whose resolver is dropped unanswered is
// still answered, so that no page waits forever.
class PendingCall {
 public:
  explicit PendingCall(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (request_ != nullptr) {
      deliver(ipc::Answer{false, Json("the call was dropped without an answer")});
    }
  }

  void deliver(ipc::Answer answer) {
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (request == nullptr) return;
    post_to_main([request, answer = ipc_answer(answer)] {
      answer_call(request, answer);
      g_object_unref(request);
    });
  }

 private:
  WebKitURISchemeRequest* request_;
};

struct Body {
  std::string bytes;
};

vintrel::Result<Body, std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  Body body;
  if (stream == nullptr) return body;
  char chunk[64 * 1024];
  while (true) {
    GError* error = nullptr;
    const gssize got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
    if (got < 0) {
      g_object_unref(stream);
      return vintrel::Err("cannot read the call's body: " + gerror_text(error, "read failed"));
    }
    if (got == 0) break;
    if (body.bytes.size() + static_cast<gsize>(got) > kMaxBodyBytes) {
      g_object_unref(stream);
      return vintrel::Err(std::string("the call's body is too large"));
    }
    body.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  g_object_unref(stream);
  return body;
}

// Nothing of the body is read here: a page of another origin (a frame inside the window) chooses
// what it holds, and a body that refers to a Blob cannot be read at all (page_bridge.h). So the
// reader goes with the call, and the shell runs it only once the call's origin and key passed.
void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::strcmp(method, "OPTIONS") == 0) {
    return finish(request, 204, "text/plain", "", cors_headers());
  }
  const auto refuse = [&](std::string text) {
    answer_call(request, ipc_answer(ipc::Answer{false, Json(std::move(text))}));
  };
  if (method == nullptr || std::strcmp(method, "POST") != 0) return refuse("calls are POST");
  auto command = ipc_command(webkit_uri_scheme_request_get_uri(request));
  if (!command) return refuse("the call names no command");
  Window* window = impl->find(webkit_uri_scheme_request_get_web_view(request));
  if (window == nullptr) return refuse("the call comes from no window");
  if (!impl->on_call) {
    impl->early_calls.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    return;
  }

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    if (headers == nullptr) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };

  ipc::Invocation invocation;
  invocation.command = std::move(*command);
  if (headers != nullptr) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<ipc::Header>*>(out)->push_back({name, value});
        },
        &invocation.headers);
  }
  invocation.window = std::make_shared<PlatformWindow>(impl->owner, window->label);
  auto pending = std::make_shared<PendingCall>(request);
  invocation.resolver =
      ipc::Resolver([pending](ipc::Answer answer) mutable { pending->deliver(std::move(answer)); });
  // The reader holds a reference of its own, so the request is there whenever the shell reads.
  std::shared_ptr<WebKitURISchemeRequest> held(
      WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
      [](WebKitURISchemeRequest* held_request) { g_object_unref(held_request); });
  ipc::PayloadReader read_payload =
      [held = std::move(held),
       content_type = header("Content-Type")]() -> vintrel::Result<ipc::Payload, std::string> {
    auto body = read_body(held.get());
    if (!body) return vintrel::Err(std::move(body).error());
    return ipc_payload(content_type, std::move(body->bytes));
  };
  impl->on_call(PageCall{.origin = header("Origin").value_or(""),
                         .invoke_key = header(kInvokeKeyHeader),
                         .window_label = window->label,
                         .invocation = std::move(invocation),
                         .read_payload = std::move(read_payload)});
}

// --- window signals ----------------------------------------------------------------------------

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& window : impl->windows) {
    if (window->window != widget) continue;
    // Copied: the handler may close windows, which changes the list.
    const std::string label = window->label;
    return impl->deliver(CloseRequested{label}) ? TRUE : FALSE;
  }
  return FALSE;
}

// Moves and resizes both come as configure events; the last one tells which this is.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& window : impl->windows) {
    if (window->window != widget) continue;
    const std::array<gint, 4> now{event->x, event->y, event->width, event->height};
    const std::optional<std::array<gint, 4>> before = window->configured;
    window->configured = now;
    const std::string label = window->label;
    if (before && ((*before)[0] != now[0] || (*before)[1] != now[1])) {
      (void)impl->deliver(WindowMoved{label});
    }
    if (!before || (*before)[2] != now[2] || (*before)[3] != now[3]) {
      const auto scale = static_cast<std::uint32_t>(gtk_widget_get_scale_factor(widget));
      (void)impl->deliver(
          WindowResized{label, PhysicalSize{static_cast<std::uint32_t>(now[2]) * scale,
                                            static_cast<std::uint32_t>(now[3]) * scale}});
    }
    break;
  }
  return FALSE;
}

// The primary monitor's work area, the room a window's size must fit in: a template's sizes are
// for a screen larger than them, and on a smaller one (a laptop's, a virtual machine's) nothing
// of the page may lie beyond the screen's edge. Unbounded when no monitor is known.
GdkRectangle work_area() {
  GdkRectangle area{0, 0, G_MAXINT, G_MAXINT};
  if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  }
  return area;
}

// The height of the main window's menu bar, which stands above the page and comes on top of the
// page's configured sizes; 0 for a window without one.
gint menu_bar_height(const Window& window) {
  gint bar = 0;
  if (window.menu_bar != nullptr) gtk_widget_get_preferred_height(window.menu_bar, nullptr, &bar);
  return bar;
}

// The window's configured minimum and maximum, each with its menu bar; the minimum no larger than
// `width` x `height`. Every call sets all the hints: GTK replaces the ones a call leaves out.
void apply_size_hints(const Window& window, gint width, gint height) {
  const context::WindowConfig& config = window.config;
  const gint bar = menu_bar_height(window);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_size) {
    geometry.min_width = std::min(static_cast<gint>(config.min_size->width), width);
    geometry.min_height = std::min(static_cast<gint>(config.min_size->height) + bar, height);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_size) {
    geometry.max_width = static_cast<gint>(config.max_size->width);
    geometry.max_height = static_cast<gint>(config.max_size->height) + bar;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(GTK_WINDOW(window.window), nullptr, &geometry,
                                  static_cast<GdkWindowHints>(hints));
  }
}

// The window manager's title bar and borders come on top of the size a window asks for, which is
// cut to the work area before it is shown: once the window is framed and shown, a frame that
// reaches past the work area is brought back inside it, the window made smaller by what the frame
// adds and its minimum lowered as far as that needs.
void fit_frame_to_work_area(const Window& window) {
  GdkWindow* native = gtk_widget_get_window(window.window);
  if (native == nullptr || window.maximized || window.fullscreen) return;
  const GdkRectangle area = work_area();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(native, &frame);
  if (frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
      frame.y + frame.height <= area.y + area.height) {
    return;
  }
  GtkWindow* gtk_window = GTK_WINDOW(window.window);
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(gtk_window, &width, &height);
  const gint border_width = std::max(0, frame.width - width);
  const gint border_height = std::max(0, frame.height - height);
  const gint fit_width = std::max(1, std::min(width, area.width - border_width));
  const gint fit_height = std::max(1, std::min(height, area.height - border_height));
  if (fit_width < width || fit_height < height) {
    apply_size_hints(window, fit_width, fit_height);
    gtk_window_resize(gtk_window, fit_width, fit_height);
  }
  // The default gravity places the frame's top-left corner: as far in as the frame needs, and
  // never before the work area's own corner.
  const gint x =
      std::max(area.x, std::min(frame.x, area.x + area.width - (fit_width + border_width)));
  const gint y =
      std::max(area.y, std::min(frame.y, area.y + area.height - (fit_height + border_height)));
  gtk_window_move(gtk_window, x, y);
}

gboolean on_map(GtkWidget* widget, GdkEvent* /*event*/, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& window : impl->windows) {
    if (window->window == widget) fit_frame_to_work_area(*window);
  }
  return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& window : impl->windows) {
    if (window->window != widget) continue;
    window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    window->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    window->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  return FALSE;
}

// The window manager's offer to minimise follows the window's flag; it can be set only once the
// window has its native window, so it is applied again when the window is realised.
void apply_minimizable(const Window& window) {
  GdkWindow* native = gtk_widget_get_window(window.window);
  if (native == nullptr) return;
  const auto functions = window.minimizable
                             ? GDK_FUNC_ALL
                             : static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE);
  gdk_window_set_functions(native, functions);
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  for (auto& window : impl->windows) {
    if (window->window == widget) apply_minimizable(*window);
  }
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  auto& windows = impl->windows;
  windows.erase(std::remove_if(windows.begin(), windows.end(),
                               [&](const auto& window) { return window->window == widget; }),
                windows.end());
  impl->publish_labels();
}

// The page (window.close()) or the automation session closed the view.
void on_view_close(WebKitWebView* view, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  Window* window = impl->find(view);
  if (window == nullptr) return;
  if (window->label == context::kMainWindowLabel) return impl->request_exit(0);
  impl->remember(*window);
  gtk_widget_destroy(window->window);
}

// SIGTERM, SIGINT and SIGHUP: the system asks the application to quit, without a code.
gboolean on_quit_signal(gpointer data) {
  static_cast<GtkPlatform::Impl*>(data)->request_exit(std::nullopt);
  return G_SOURCE_CONTINUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  Window* main = static_cast<GtkPlatform::Impl*>(data)->find(context::kMainWindowLabel);
  return main != nullptr ? main->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(kAutomationBrowserName).c_str());
  webkit_application_info_set_version(info, 2, 4, 5);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

// --- Impl --------------------------------------------------------------------------------------

Done GtkPlatform::Impl::start() {
  if (started) return {};
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return vintrel::Err(std::string("cannot open the display (is DISPLAY set?)"));
  }
  started = true;
  web_context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  const std::string page_scheme(context::kPageScheme);
  const std::string ipc_scheme(kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
  webkit_web_context_register_uri_scheme(web_context, page_scheme.c_str(), on_page_request, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(web_context, ipc_scheme.c_str(), on_ipc_request, this,
                                         nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  g_unix_signal_add(SIGTERM, on_quit_signal, this);
  g_unix_signal_add(SIGINT, on_quit_signal, this);
  g_unix_signal_add(SIGHUP, on_quit_signal, this);
  return {};
}

void GtkPlatform::Impl::load_page(Window& window) {
  if (window.loaded || invoke_key.empty()) return;
  window.loaded = true;
  const std::string origin(context::kAppOrigin);
  const std::string script = bridge_script(invoke_key, origin);
  const std::string allowed = origin + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(window.content, user_script);
  webkit_user_script_unref(user_script);
  const std::string url = origin + "/" + window.config.page;
  webkit_web_view_load_uri(window.view, url.c_str());
}

void GtkPlatform::Impl::remember(const Window& window) {
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW(window.window), &x, &y);
  states.put(window.label, WindowState{x, y, window.fullscreen});
}

void GtkPlatform::Impl::save_states() {
  for (const auto& window : windows) {
    if (gtk_widget_get_visible(window->window) != FALSE) remember(*window);
  }
  if (auto saved = states.save(); !saved) {
    vintrel::log::line(kLogTag, "cannot keep the window state: " + saved.error());
  }
}

void GtkPlatform::Impl::quit(int status) {
  if (quitting) return;
  quitting = true;
  exit_status = status;
  save_states();
  gtk_main_quit();
}

void GtkPlatform::Impl::request_exit(std::optional<int> code) {
  if (quitting) return;
  if (deliver(ExitRequested{code})) return;
  quit(code.value_or(0));
}

Done GtkPlatform::Impl::on_window(std::string_view label,
                                  const std::function<void(Window&)>& change) {
  if (!on_main()) {
    if (!has_label(label)) return vintrel::Err(no_window_text(label));
    post_to_main([this, label = std::string(label), change] {
      if (Window* window = find(label)) change(*window);
    });
    return {};
  }
  Window* window = find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  change(*window);
  return {};
}

// --- GtkPlatform -------------------------------------------------------------------------------

GtkPlatform::GtkPlatform(GtkOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

GtkPlatform::~GtkPlatform() = default;

Done GtkPlatform::create_window(const context::WindowConfig& config) {
  if (!impl_->on_main()) {
    if (!impl_->reserve_label(config.label)) {
      return vintrel::Err("a window labelled " + config.label + " exists already");
    }
    // The label stays taken until the window has been made (and published) or has failed.
    post_to_main([this, config] {
      if (auto created = create_window(config); !created) {
        vintrel::log::line(kLogTag,
                           "cannot create the window " + config.label + ": " + created.error());
      }
      impl_->release_label(config.label);
    });
    return {};
  }
  if (auto started = impl_->start(); !started) return started;
  if (impl_->find(config.label) != nullptr) {
    return vintrel::Err("a window labelled " + config.label + " exists already");
  }
  auto window = std::make_unique<Window>();
  window->label = config.label;
  window->config = config;
  window->minimizable = config.minimizable;
  // The view comes first and starts loading its page at once: the load starts WebKit's web
  // process, whose own start-up is the longest step before the first paint, and it then runs
  // beside the making of the window around the view instead of after it.
  window->content = webkit_user_content_manager_new();
  window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              impl_->web_context, "user-content-manager",
                                              window->content, "is-controlled-by-automation",
                                              impl_->options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(window->content);
  WebKitSettings* settings = webkit_web_view_get_settings(window->view);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
  if (impl_->options.software_rendering) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  impl_->load_page(*window);

  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  // Overlay title bars, hidden titles and traffic-light positions belong to another desktop; a
  // GTK window keeps its window manager's decorations and its title.
  gtk_window_set_title(gtk_window, config.title.c_str());
  const GdkRectangle area = work_area();
  gtk_window_set_default_size(gtk_window,
                              std::min(static_cast<gint>(config.size.width), area.width),
                              std::min(static_cast<gint>(config.size.height), area.height));
  apply_size_hints(*window, area.width, area.height);
  gtk_window_set_resizable(gtk_window, config.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gtk_window, config.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(gtk_window, config.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, config.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(gtk_window, config.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_accept_focus(gtk_window, config.focusable ? TRUE : FALSE);
  if (impl_->options.window_icon != nullptr) {
    // The window takes its own reference: the image lives as long as the window needs it.
    if (auto icon = icon_pixbuf(*impl_->options.window_icon); icon) {
      gtk_window_set_icon(gtk_window, icon->get());
    } else {
      vintrel::log::line(kLogTag, "the window has no icon: " + icon.error());
    }
  }
  const std::optional<WindowState> saved = impl_->states.get(config.label);
  if (saved) {
    gtk_window_move(gtk_window, saved->x, saved->y);
  } else if (config.position) {
    gtk_window_move(gtk_window, static_cast<gint>(config.position->x),
                    static_cast<gint>(config.position->y));
  } else if (config.center) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }

  window->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(window->box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window->window), window->box);

  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), impl_.get());
  g_signal_connect(window->window, "window-state-event", G_CALLBACK(on_state), impl_.get());
  g_signal_connect(window->window, "configure-event", G_CALLBACK(on_configure), impl_.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  g_signal_connect(window->window, "realize", G_CALLBACK(on_realize), impl_.get());
  g_signal_connect(window->window, "map-event", G_CALLBACK(on_map), impl_.get());
  g_signal_connect(window->view, "close", G_CALLBACK(on_view_close), impl_.get());

  gtk_widget_show_all(window->box);
  if (config.fullscreen || (saved && saved->fullscreen)) gtk_window_fullscreen(gtk_window);
  if (config.visible) gtk_widget_show(window->window);
  impl_->windows.push_back(std::move(window));
  impl_->publish_labels();
  return {};
}

std::vector<std::string> GtkPlatform::window_labels() const {
  std::lock_guard guard(impl_->labels_mutex);
  std::vector<std::string> labels = impl_->labels;
  labels.insert(labels.end(), impl_->pending_labels.begin(), impl_->pending_labels.end());
  return labels;
}

Done GtkPlatform::show_window(std::string_view label) {
  return impl_->on_window(label, [](Window& window) { gtk_widget_show(window.window); });
}

Done GtkPlatform::hide_window(std::string_view label) {
  return impl_->on_window(label, [this](Window& window) {
    impl_->remember(window);
    gtk_widget_hide(window.window);
  });
}

Done GtkPlatform::focus_window(std::string_view label) {
  return impl_->on_window(label, [](Window& window) {
    gtk_window_present(GTK_WINDOW(window.window));
    gtk_widget_grab_focus(GTK_WIDGET(window.view));
  });
}

Done GtkPlatform::minimize_window(std::string_view label) {
  return impl_->on_window(label,
                          [](Window& window) { gtk_window_iconify(GTK_WINDOW(window.window)); });
}

Done GtkPlatform::unminimize_window(std::string_view label) {
  return impl_->on_window(label,
                          [](Window& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

vintrel::Result<bool, std::string> GtkPlatform::is_minimized(std::string_view label) {
  if (!impl_->on_main()) return vintrel::Err(std::string("ask on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  return window->minimized;
}

Done GtkPlatform::set_fullscreen(std::string_view label, bool fullscreen) {
  return impl_->on_window(label, [fullscreen](Window& window) {
    if (fullscreen) {
      gtk_window_fullscreen(GTK_WINDOW(window.window));
    } else {
      gtk_window_unfullscreen(GTK_WINDOW(window.window));
    }
  });
}

vintrel::Result<bool, std::string> GtkPlatform::is_fullscreen(std::string_view label) {
  if (!impl_->on_main()) return vintrel::Err(std::string("ask on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  return window->fullscreen;
}

vintrel::Result<bool, std::string> GtkPlatform::is_maximized(std::string_view label) {
  if (!impl_->on_main()) return vintrel::Err(std::string("ask on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  return window->maximized;
}

vintrel::Result<double, std::string> GtkPlatform::scale_factor(std::string_view label) {
  if (!impl_->on_main()) return vintrel::Err(std::string("ask on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

Done GtkPlatform::set_size(std::string_view label, PhysicalSize size) {
  return impl_->on_window(label, [size](Window& window) {
    const gint scale = std::max(1, gtk_widget_get_scale_factor(window.window));
    gtk_window_resize(GTK_WINDOW(window.window), static_cast<gint>(size.width) / scale,
                      static_cast<gint>(size.height) / scale);
  });
}

vintrel::Result<bool, std::string> GtkPlatform::is_minimizable(std::string_view label) {
  if (!impl_->on_main()) return vintrel::Err(std::string("ask on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr) return vintrel::Err(no_window_text(label));
  return window->minimizable;
}

Done GtkPlatform::set_minimizable(std::string_view label, bool minimizable) {
  return impl_->on_window(label, [minimizable](Window& window) {
    window.minimizable = minimizable;
    apply_minimizable(window);
  });
}

bool GtkPlatform::emit_to_all(std::string_view name, const Json& payload) {
  post_to_main([this, script = event_script(name, payload)] {
    for (const auto& window : impl_->windows) {
      if (!window->loaded) continue;
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
  return true;
}

bool GtkPlatform::emit_to(std::string_view label, std::string_view name, const Json& payload) {
  if (!impl_->has_label(label)) return false;
  post_to_main([this, label = std::string(label), script = event_script(name, payload)] {
    Window* window = impl_->find(label);
    if (window == nullptr || !window->loaded) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
  return true;
}

namespace {

GtkWindow* dialog_parent(GtkPlatform::Impl& impl) {
  Window* main = impl.find(context::kMainWindowLabel);
  if (main == nullptr || gtk_widget_get_visible(main->window) == FALSE) return nullptr;
  return GTK_WINDOW(main->window);
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
  }
  g_slist_free_full(files, g_free);
  return paths;
}

// Says that `path` is no folder, over the dialog, which stays open for another choice.
void tell_no_such_folder(GtkWidget* chooser, const std::string& path) {
  // The text goes in as an argument, never as the format: a folder name may hold a '%'.
  const std::string text = vintrel::i18n::t_format(vintrel::i18n::TextKey::NoSuchFolder, {path});
  GtkWidget* message = gtk_message_dialog_new(
      GTK_WINDOW(chooser), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  const std::string title(vintrel::i18n::t(vintrel::i18n::TextKey::NoSuchFolderTitle));
  gtk_window_set_title(GTK_WINDOW(message), title.c_str());
  gtk_dialog_run(GTK_DIALOG(message));
  gtk_widget_destroy(message);
}

// The dialog's own answer for "take the selected items": GTK treats its accept-like answers as
// "open", which walks into a selected folder instead of choosing it, so folders are chosen
// through an answer of ours.
constexpr gint kChooseSelectedResponse = 1;

// Files and folders alike: "Open" takes the selected files (and walks into a selected folder, as
// usual), "Select" takes whatever is selected, folders included.
std::vector<std::string> choose_files_and_folders(const FileDialog& dialog, GtkWindow* parent) {
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
      "_Select", kChooseSelectedResponse, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(widget), dialog.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(widget),
                                      dialog.create_folders ? TRUE : FALSE);
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  std::vector<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT || response == kChooseSelectedResponse) {
    chosen = chosen_paths(GTK_FILE_CHOOSER(widget));
  }
  gtk_widget_destroy(widget);
  return chosen;
}

}  // namespace

bool GtkPlatform::on_main_thread() const {
  return impl_->on_main();
}

bool GtkPlatform::message_dialog(const MessageDialog& dialog) {
  if (!impl_->on_main() || !impl_->started) {
    vintrel::log::line(kLogTag, "a message dialog was asked for off the main loop: not confirmed");
    return false;
  }
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (dialog.kind == DialogKind::Warning) type = GTK_MESSAGE_WARNING;
  if (dialog.kind == DialogKind::Error) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (dialog.buttons == DialogButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (dialog.buttons == DialogButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
  GtkWidget* widget = gtk_message_dialog_new(dialog_parent(*impl_), GTK_DIALOG_MODAL, type, buttons,
                                             "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  const gint response = gtk_dialog_run(GTK_DIALOG(widget));
  gtk_widget_destroy(widget);
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

std::vector<std::string> GtkPlatform::choose_paths(const FileDialog& dialog) {
  if (!impl_->on_main() || !impl_->started) {
    vintrel::log::line(kLogTag, "a file chooser was asked for off the main loop: cancelled");
    return {};
  }
  if (dialog.files_and_folders) return choose_files_and_folders(dialog, dialog_parent(*impl_));
  if (!dialog.folder) {
    GtkWidget* widget = gtk_file_chooser_dialog_new(
        dialog.title.c_str(), dialog_parent(*impl_), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(widget), dialog.multiple ? TRUE : FALSE);
    std::vector<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
      chosen = chosen_paths(GTK_FILE_CHOOSER(widget));
    }
    gtk_widget_destroy(widget);
    return chosen;
  }
  // "Select" answers with an answer of ours, not an accept-like one: on those GTK makes the folder
  // a typed path names before it answers, so that a mistyped path became a new empty folder. Ours
  // reaches the loop below untouched, which takes only folders that are there.
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.c_str(), dialog_parent(*impl_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Select", kChooseSelectedResponse, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), kChooseSelectedResponse);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(widget), dialog.multiple ? TRUE : FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(widget), FALSE);
  std::vector<std::string> chosen;
  while (gtk_dialog_run(GTK_DIALOG(widget)) == kChooseSelectedResponse) {
    chosen = chosen_paths(GTK_FILE_CHOOSER(widget));
    const std::optional<std::string> refused = refused_folder(chosen);
    if (!refused) break;
    tell_no_such_folder(widget, *refused);
    chosen.clear();
  }
  gtk_widget_destroy(widget);
  return chosen;
}

std::optional<std::string> GtkPlatform::choose_save_path(const SaveDialog& dialog) {
  if (!impl_->on_main() || !impl_->started) {
    vintrel::log::line(kLogTag, "a save chooser was asked for off the main loop: cancelled");
    return std::nullopt;
  }
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.c_str(), dialog_parent(*impl_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
  // The chooser asks before a file that is there is replaced; the path it answers is one the
  // user agreed to write.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::filesystem::path suggested(dialog.default_path);
  if (suggested.is_absolute() && suggested.has_parent_path()) {
    gtk_file_chooser_set_current_folder(chooser, suggested.parent_path().c_str());
  }
  if (suggested.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, suggested.filename().c_str());
  }
  std::optional<std::string> chosen;
  if (gtk_dialog_run(GTK_DIALOG(widget)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::string(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(widget);
  return chosen;
}

Done GtkPlatform::open_path(std::string_view path) {
  if (auto openable = check_openable(path); !openable) return openable;
  return spawn_detached({"xdg-open", std::string(path)});
}

namespace {

// The folder holding `path` opened by the desktop's opener; its error when the opener cannot start.
Done reveal_in_parent(const std::string& path) {
  auto opened = spawn_detached({"xdg-open", reveal_fallback_folder(path)});
  if (!opened) vintrel::log::line(kLogTag, "cannot show the folder: " + opened.error());
  return opened;
}

}  // namespace

Done GtkPlatform::reveal_path(std::string_view path) {
  if (auto openable = check_openable(path); !openable) return openable;
  std::string owned(path);
  if (!owned.starts_with('/')) return vintrel::Err("not an absolute path: " + owned);
  // Without a session bus there is no file manager to ask; looking for one would start a bus.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return reveal_in_parent(owned);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    (void)gerror_text(error, "");
    return reveal_in_parent(owned);
  }
  gchar* uri = g_filename_to_uri(owned.c_str(), nullptr, nullptr);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri != nullptr ? uri : owned.c_str());
  g_free(uri);
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> path(static_cast<std::string*>(data));
        GError* failed = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failed);
        if (reply != nullptr) {
          g_variant_unref(reply);
          return;
        }
        (void)gerror_text(failed, "");
        (void)reveal_in_parent(*path);
      },
      new std::string(owned));
  g_object_unref(bus);
  return {};
}

namespace {

struct ItemChoice {
  MenuHandler* handler;
  std::string id;
};

using ItemWidgets = std::vector<std::pair<std::string, GtkWidget*>>;

GtkWidget* menu_item(const MenuItem& item, MenuHandler* handler, ItemWidgets* widgets) {
  if (item.is_separator()) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
  if (widgets != nullptr && !item.id.empty()) widgets->emplace_back(item.id, widget);
  if (!item.key.empty()) {
    // Written beside the label only: no accelerator group takes the key before the page does.
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(item.key.c_str(), &key, &modifiers);
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
    }
  }
  if (item.is_submenu()) {
    GtkWidget* submenu = gtk_menu_new();
    for (const MenuItem& inner : item.submenu) {
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), menu_item(inner, handler, widgets));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    return widget;
  }
  gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
  g_signal_connect_data(
      widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* choice = static_cast<ItemChoice*>(data);
        if (*choice->handler) (*choice->handler)(choice->id);
      }),
      new ItemChoice{handler, item.id},
      [](gpointer data, GClosure*) { delete static_cast<ItemChoice*>(data); },
      static_cast<GConnectFlags>(0));
  return widget;
}

}  // namespace

Done GtkPlatform::set_menu(std::vector<MenuItem> items, MenuHandler on_item) {
  if (!impl_->on_main()) return vintrel::Err(std::string("the menu is built on the main thread"));
  impl_->on_menu = std::move(on_item);
  Window* main = impl_->find(context::kMainWindowLabel);
  if (main == nullptr) return vintrel::Err(no_window_text(context::kMainWindowLabel));
  if (main->menu_bar != nullptr) gtk_widget_destroy(main->menu_bar);
  impl_->menu_items.clear();
  main->menu_bar = gtk_menu_bar_new();
  for (const MenuItem& item : items) {
    gtk_menu_shell_append(GTK_MENU_SHELL(main->menu_bar),
                          menu_item(item, &impl_->on_menu, &impl_->menu_items));
  }
  gtk_box_pack_start(GTK_BOX(main->box), main->menu_bar, FALSE, FALSE, 0);
  gtk_widget_show_all(main->menu_bar);
  // The window's configured sizes are the page's: the bar above it is added to them.
  const gint bar = menu_bar_height(*main);
  const context::WindowConfig& config = main->config;
  const GdkRectangle area = work_area();
  apply_size_hints(*main, area.width, area.height);
  gtk_window_resize(GTK_WINDOW(main->window),
                    std::min(static_cast<gint>(config.size.width), area.width),
                    std::min(static_cast<gint>(config.size.height) + bar, area.height));
  // Shown already: its frame is fitted again to the size it has now.
  if (gtk_widget_get_mapped(main->window)) fit_frame_to_work_area(*main);
  return {};
}

namespace {

struct IconFile {
  std::string folder;
};

// An indicator loads its image by name from a folder: the pixels are written there as
// "<name>.png", in the user's cache folder.
vintrel::Result<IconFile, std::string> tray_icon_file(const context::Icon& icon,
                                                      std::string_view name) {
  const std::string folder =
      std::string(g_get_user_cache_dir()) + "/" + std::string(context::kMainBinaryName) + "/tray";
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return vintrel::Err("cannot make " + folder + ": " + std::strerror(errno));
  }
  VINTREL_TRY_VOID(write_icon_png(icon, folder + "/" + std::string(name) + ".png"));
  return IconFile{folder};
}

}  // namespace

Done GtkPlatform::set_menu_item_text(std::string_view id, std::string_view text) {
  if (!impl_->on_main()) return vintrel::Err(std::string("the menu is changed on the main thread"));
  for (const auto& [item_id, widget] : impl_->menu_items) {
    if (item_id != id) continue;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget), std::string(text).c_str());
    return {};
  }
  return vintrel::Err("no menu item " + std::string(id));
}

Done GtkPlatform::set_tray(TrayConfig tray, MenuHandler on_item) {
  if (!impl_->on_main()) return vintrel::Err(std::string("the tray is built on the main thread"));
  if (auto started = impl_->start(); !started) return started;
  impl_->on_tray = std::move(on_item);
  if (impl_->indicator == nullptr) {
    // An indicator shows its menu on every click and reports no click of its own: the tray has
    // no left-click event on this platform.
    impl_->indicator =
        app_indicator_new(tray.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  }
  if (tray.icon != nullptr) {
    if (auto named = tray_icon_file(*tray.icon, tray.id); named) {
      app_indicator_set_icon_theme_path(impl_->indicator, named->folder.c_str());
      app_indicator_set_icon_full(impl_->indicator, tray.id.c_str(), tray.tooltip.c_str());
    } else {
      vintrel::log::line(kLogTag, "the tray icon has no image: " + named.error());
    }
  }
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : tray.menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), menu_item(item, &impl_->on_tray, nullptr));
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  app_indicator_set_title(impl_->indicator, tray.tooltip.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Done GtkPlatform::notify(const Notification& notification) {
  if (!impl_->notify_ready) {
    if (notify_init(std::string(context::kProductName).c_str()) == FALSE) {
      return vintrel::Err(std::string("the notification service cannot be reached"));
    }
    impl_->notify_ready = true;
  }
  NotifyNotification* shown =
      notify_notification_new(notification.title.c_str(), notification.body.c_str(), nullptr);
  GError* error = nullptr;
  const gboolean ok = notify_notification_show(shown, &error);
  g_object_unref(shown);
  if (ok == FALSE) return vintrel::Err("cannot show the notification: " + gerror_text(error, ""));
  return {};
}

Done GtkPlatform::restart() {
  if (impl_->on_main() && impl_->started) impl_->save_states();
  std::vector<char*> argv;
  for (const std::string& arg : impl_->options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  if (argv.empty())
    return vintrel::Err(std::string("restart: the program's arguments are unknown"));
  argv.push_back(nullptr);
  // An installed version restarts into the version "current" names, which an update may have
  // just switched; any other program restarts as the path it was started from, which an update
  // of a relocatable folder has just filled with the new version (/proc/self/exe would start the
  // replaced file again).
  std::filesystem::path program = "/proc/self/exe";
  const std::filesystem::path& running = updater_channel::install::running_program();
  const auto root = updater_channel::install::default_root();
  if (!running.empty()) {
    program = root ? updater_channel::install::program_to_start(running, *root) : running;
  }
  // Every descriptor of the lock, the socket and the pipes is close-on-exec: the new process
  // claims the single instance afresh and removes the socket left behind.
  ::execv(program.c_str(), argv.data());
  return vintrel::Err(std::string("restart: ") + std::strerror(errno));
}

void GtkPlatform::post(std::function<void()> work) {
  post_to_main(std::move(work));
}

void GtkPlatform::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                     new std::function<void()>(std::move(work)), drop_posted);
}

void GtkPlatform::on_run_event(RunEventHandler handler) {
  impl_->on_run_event = std::move(handler);
}

void GtkPlatform::request_exit(int code) {
  if (!impl_->on_main()) {
    post_to_main([this, code] { impl_->request_exit(code); });
    return;
  }
  impl_->request_exit(code);
}

void GtkPlatform::serve_pages(PageServer pages) {
  impl_->pages = std::move(pages);
}

void GtkPlatform::load_pages(std::string_view invoke_key) {
  impl_->invoke_key = std::string(invoke_key);
  for (auto& window : impl_->windows) impl_->load_page(*window);
}

int GtkPlatform::run(std::string_view invoke_key, CallHandler on_call) {
  if (auto started = impl_->start(); !started) {
    vintrel::log::line(kLogTag, started.error());
    return 1;
  }
  impl_->invoke_key = std::string(invoke_key);
  impl_->on_call = std::move(on_call);
  for (auto& window : impl_->windows) impl_->load_page(*window);
  for (WebKitURISchemeRequest* call : std::exchange(impl_->early_calls, {})) {
    on_ipc_request(call, impl_.get());
    g_object_unref(call);
  }
  gtk_main();
  // The windows still exist: the exit's clean-up runs before any of them goes.
  (void)impl_->deliver(ExitEvent{});
  return impl_->exit_status;
}

}  // namespace kelvane::platform::gtk

namespace kelvane::platform::gtk {
namespace {

cairo_status_t append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct SnapshotRequest {
  ViewRegion region;
  SnapshotDone done;
};

// `region` of the snapshot `surface` (device scale kept), as PNG bytes; none when it cannot be
// encoded.
std::optional<std::string> region_png(cairo_surface_t* surface, const ViewRegion& region) {
  double scale_x = 1;
  double scale_y = 1;
  cairo_surface_get_device_scale(surface, &scale_x, &scale_y);
  const int width = std::max(1, static_cast<int>(std::lround(region.w * scale_x)));
  const int height = std::max(1, static_cast<int>(std::lround(region.h * scale_y)));
  cairo_surface_t* cut = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_surface_set_device_scale(cut, scale_x, scale_y);
  cairo_t* cr = cairo_create(cut);
  cairo_set_source_surface(cr, surface, -region.x, -region.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string bytes;
  const cairo_status_t status = cairo_surface_write_to_png_stream(cut, append_png_bytes, &bytes);
  cairo_surface_destroy(cut);
  if (status != CAIRO_STATUS_SUCCESS || bytes.empty()) return std::nullopt;
  return bytes;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    std::string text = error->message != nullptr ? error->message : std::string(kSnapshotFailed);
    g_error_free(error);
    if (surface != nullptr) cairo_surface_destroy(surface);
    request->done(vintrel::Err(std::move(text)));
    return;
  }
  if (surface == nullptr) {
    request->done(vintrel::Err(std::string(kSnapshotFailed)));
    return;
  }
  auto png = region_png(surface, request->region);
  cairo_surface_destroy(surface);
  if (!png) {
    request->done(vintrel::Err(std::string(kSnapshotEncodingFailed)));
    return;
  }
  request->done(PngImage{std::move(*png)});
}

}  // namespace

Done GtkPlatform::snapshot_region(std::string_view label, ViewRegion region, SnapshotDone done) {
  if (!impl_->on_main()) return vintrel::Err(std::string(kSnapshotOffMainThread));
  Window* window = impl_->find(label);
  if (window == nullptr || window->view == nullptr) return vintrel::Err(no_window_text(label));
  webkit_web_view_get_snapshot(window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot,
                               new SnapshotRequest{region, std::move(done)});
  return {};
}

Done GtkPlatform::write_png_to_clipboard(const PngImage& png) {
  if (!impl_->on_main()) return vintrel::Err(std::string(kClipboardWriteFailed));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return vintrel::Err(std::string(kClipboardWriteFailed));
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(png.bytes.data()), png.bytes.size(), nullptr);
  // Closed in every case: a loader must be closed before it is dropped.
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (image == nullptr || clipboard == nullptr) {
    g_object_unref(loader);
    return vintrel::Err(std::string(kClipboardWriteFailed));
  }
  gtk_clipboard_set_image(clipboard, image);
  g_object_unref(loader);
  return {};
}

Done GtkPlatform::edit_page(std::string_view label, EditCommand command) {
  if (!impl_->on_main()) return vintrel::Err(std::string("the page is edited on the main thread"));
  Window* window = impl_->find(label);
  if (window == nullptr || window->view == nullptr) return vintrel::Err(no_window_text(label));
  const char* name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
  switch (command) {
  case EditCommand::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
  case EditCommand::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
  case EditCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
  case EditCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
  case EditCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
  case EditCommand::SelectAll: break;
  }
  webkit_web_view_execute_editing_command(window->view, name);
  return {};
}

}  // namespace kelvane::platform::gtk
