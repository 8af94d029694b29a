// ShellPlatform: everything the desktop shell asks of the window system, behind one interface.
//
// Handlers and start-up never see GTK: they create windows from the compiled-in templates, show,
// hide, focus, minimise and full-screen them by label, emit events to every window or to one, ask
// native message dialogs, open paths with the default application, build the tray and the menu,
// post notifications and restart the application, all through this interface. The GTK window is
// one implementation; `HeadlessPlatform` (headless_platform.h) records instead, for tests.
//
//   platform.create_window(*context.config.window("main"));
//   platform.emit_to_all("open-workspace", Json{{"path", "/work/app"}});
//   int status = platform.run(key.value(), [&](PageCall call) { deliver(std::move(call)); });
//
// Every operation that can fail answers a `Done`: nothing, or the platform's own failure text. An
// implementation that cannot do something (restart, on a platform with no process to replace)
// answers an error; it never reports a success that did not happen. A second launch of the
// program is handled by `SingleInstance` (single_instance.h), which every platform shares.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/context/app_config.h"
#include "app/context/page_server.h"
#include "app/context/window_icon.h"
#include "app/kernel_host/events/event_emitter.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::platform {

using Done = vintrel::Result<void, std::string>;

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
};

// One entry of the application menu or the tray's menu: an item with an id, a separator (no id,
// no submenu), or a submenu titled `text` holding `submenu` (with an id only to be relabelled).
struct MenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  std::vector<MenuItem> submenu{};
  // The key written beside the item, in GTK's accelerator notation ("<Control>z"); none when
  // empty. It is shown, not bound: the key goes on to the page, whose text fields act on it
  // themselves, so that a key the focused control owns (Ctrl+C in a terminal) stays its own.
  std::string key{};

  [[nodiscard]] bool is_submenu() const { return !submenu.empty(); }
  [[nodiscard]] bool is_separator() const { return id.empty() && submenu.empty(); }
};

// An editing command run in a window's page on what has the focus there: the text field's text
// or the page's selection.
enum class EditCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

struct TrayConfig {
  std::string id{};
  std::string tooltip{};
  std::vector<MenuItem> menu{};
  // The icon's image; null: an icon without an image.
  const context::Icon* icon = nullptr;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// What the platform reports of the application's life while its loop runs, on the main thread.
// An exit request carries the code it was asked with, none when the user or the system asked to
// quit (a signal, the window system). `ExitEvent` comes once, when the loop has ended and before
// `run` returns. A close request is the window system's, before the window closes.
struct ExitRequested {
  std::optional<int> code;
};
struct ExitEvent {};
struct CloseRequested {
  std::string label;
};
struct WindowMoved {
  std::string label;
};
struct WindowResized {
  std::string label;
  PhysicalSize size;
};
// The application was opened again while it runs.
struct Reopen {
  bool has_visible_windows = false;
};
// The system asks the application to open these URLs.
struct OpenedUrls {
  std::vector<std::string> urls;
};
using RunEvent = std::variant<ExitRequested, ExitEvent, CloseRequested, WindowMoved, WindowResized,
                              Reopen, OpenedUrls>;
// Answers true to prevent what the event would do by default (an exit request, a close request);
// the answer to other events is ignored.
using RunEventHandler = std::function<bool(const RunEvent&)>;

// A native file chooser: files to open, or one folder, or files and folders alike.
struct FileDialog {
  std::string title;
  bool folder = false;
  bool multiple = false;
  // Files and folders may both be chosen (attachments); `folder` is then ignored.
  bool files_and_folders = false;
  // The chooser offers to make a new folder.
  bool create_folders = false;
};

// A native chooser of where to save one file: its title and the path it suggests (a folder and a
// file name, or a file name alone; empty: none).
struct SaveDialog {
  std::string title;
  std::string default_path;
};

struct Notification {
  std::string title;
  std::string body;
};

// One call of a page, as the platform's transport received it. The shell checks `origin` and
// `invoke_key` (app/lib/ipc_gate/call_gate.h) before anything acts on the call. A transport that
// has not read the request's body yet hands `read_payload` instead, and the shell calls it only
// once the call has passed its checks; without one, `invocation` holds the arguments.
struct PageCall {
  std::string origin;
  std::optional<std::string> invoke_key;
  std::string window_label;
  ipc::Invocation invocation;
  ipc::PayloadReader read_payload{};
};

// A rectangle of a window's web content, in the web view's coordinates (CSS pixels).
struct ViewRegion {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// The bytes of one PNG image.
struct PngImage {
  std::string bytes;
};

inline constexpr std::string_view kSnapshotOffMainThread = "截图须在主线程执行";
inline constexpr std::string_view kSnapshotFailed = "截图失败";
inline constexpr std::string_view kSnapshotEncodingFailed = "截图编码失败";
inline constexpr std::string_view kClipboardWriteFailed = "写入剪贴板失败";

// The end of a snapshot: the picture, or the failure's text. Called on the main thread.
using SnapshotDone = std::function<void(vintrel::Result<PngImage, std::string>)>;

// Takes over one call on the main thread and answers it through its resolver.
using CallHandler = std::function<void(PageCall)>;
// Answers one request of a page for a file of the application's own scheme (page_server.h).
using PageServer =
    std::function<vintrel::Result<context::ServedAsset, std::string>(std::string_view url)>;
// A menu or tray item was chosen: its id.
using MenuHandler = std::function<void(std::string_view)>;

class ShellPlatform : public events::EventEmitter {
 public:
  // Windows, by the label of their template ("main", "session-..."). A label that names no window
  // is an error of every operation below. A window may be created from any thread: off the main
  // thread of a platform whose windows live there, the checks made at once (a label taken) are
  // the answer and the window follows on the main loop.
  virtual Done create_window(const context::WindowConfig& config) = 0;
  [[nodiscard]] virtual std::vector<std::string> window_labels() const = 0;
  virtual Done show_window(std::string_view label) = 0;
  virtual Done hide_window(std::string_view label) = 0;
  virtual Done focus_window(std::string_view label) = 0;
  virtual Done minimize_window(std::string_view label) = 0;
  virtual Done unminimize_window(std::string_view label) = 0;
  [[nodiscard]] virtual vintrel::Result<bool, std::string> is_minimized(std::string_view label) = 0;
  virtual Done set_fullscreen(std::string_view label, bool fullscreen) = 0;
  [[nodiscard]] virtual vintrel::Result<bool, std::string>
  is_fullscreen(std::string_view label) = 0;
  [[nodiscard]] virtual vintrel::Result<bool, std::string> is_maximized(std::string_view label) = 0;
  // Physical pixels per logical pixel.
  [[nodiscard]] virtual vintrel::Result<double, std::string>
  scale_factor(std::string_view label) = 0;
  virtual Done set_size(std::string_view label, PhysicalSize size) = 0;
  // Whether the window manager offers to minimise the window, and changing that.
  [[nodiscard]] virtual vintrel::Result<bool, std::string>
  is_minimizable(std::string_view label) = 0;
  virtual Done set_minimizable(std::string_view label, bool minimizable) = 0;

  // Events: `emit_to_all` (EventEmitter) to every window, `emit_to` to the window of `label`.
  // False when the event could not be handed over.
  virtual bool emit_to(std::string_view label, std::string_view name,
                       const vintrel::json::Json& payload) = 0;

  // A native message dialog; true when the user confirmed it (Ok or Yes).
  [[nodiscard]] virtual bool message_dialog(const MessageDialog& dialog) = 0;

  // A native file chooser; the chosen paths, none when the user cancelled.
  [[nodiscard]] virtual std::vector<std::string> choose_paths(const FileDialog& dialog) = 0;
  // True on the thread that may open dialogs (the one that runs the event loop).
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // A native save chooser; the absolute path the user chose (having agreed to replace a file
  // that is there), none when the user cancelled.
  [[nodiscard]] virtual std::optional<std::string> choose_save_path(const SaveDialog& dialog) = 0;

  // On the main thread: starts a snapshot of `region` of the window's web view; `done` gets the
  // picture (or the web view's failure) on the main thread later, or never when the web view
  // never completes it. A label without a window, or a call off the main thread, is refused.
  virtual Done snapshot_region(std::string_view label, ViewRegion region, SnapshotDone done) = 0;
  // On the main thread: the system clipboard holds exactly the image `png` afterwards.
  virtual Done write_png_to_clipboard(const PngImage& png) = 0;
  // On the main thread: `command` in the page of the window `label`.
  virtual Done edit_page(std::string_view label, EditCommand command) = 0;

  // The opener: a path (or URL) with the default application, or shown in the file manager.
  virtual Done open_path(std::string_view path) = 0;
  virtual Done reveal_path(std::string_view path) = 0;

  // The application menu and the tray; `on_item` receives the id of each chosen item.
  virtual Done set_menu(std::vector<MenuItem> items, MenuHandler on_item) = 0;
  // Relabels the application menu's item `id`.
  virtual Done set_menu_item_text(std::string_view id, std::string_view text) = 0;
  virtual Done set_tray(TrayConfig tray, MenuHandler on_item) = 0;

  virtual Done notify(const Notification& notification) = 0;

  // Replaces the running process with a fresh start of the application.
  virtual Done restart() = 0;

  // Runs `work` on the main thread, later; never waits for it. Second launches and answers of
  // asynchronous calls reach the window this way from other threads.
  virtual void post(std::function<void()> work) = 0;
  // Runs `work` on the main thread once `delay` has passed.
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;

  // Where the run events go; set before `run`. Without a handler nothing is prevented.
  virtual void on_run_event(RunEventHandler handler) = 0;
  // Asks the loop to end with `code`: an `ExitRequested` with the code comes first, and the loop
  // ends unless the handler prevents it.
  virtual void request_exit(int code) = 0;

  // Where the pages of the application's own scheme come from; set before `run`. A platform
  // without pages ignores it.
  virtual void serve_pages(PageServer /*pages*/) {}
  // Lets the windows' pages load before the loop runs: from now on each window loads its page
  // as soon as it exists, with `invoke_key` in its bridge, so that the processes that show pages
  // start while the shell builds the rest. A call a page makes meanwhile waits for `run`, which
  // gets the same key. Set after `serve_pages`. A platform without pages ignores it.
  virtual void load_pages(std::string_view /*invoke_key*/) {}

  // Hands the main thread to the platform's event loop: the pages get `invoke_key`, and every call
  // they make goes to `on_call` on the main thread. Returns the exit status once the loop ends.
  [[nodiscard]] virtual int run(std::string_view invoke_key, CallHandler on_call) = 0;
};

// True when a window labelled `label` exists.
[[nodiscard]] inline bool has_window(const ShellPlatform& platform, std::string_view label) {
  const std::vector<std::string> labels = platform.window_labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace kelvane::platform
