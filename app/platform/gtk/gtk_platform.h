// GtkPlatform: the desktop window on GTK 3 and WebKitGTK 4.1.
//
// Each window is a GtkWindow holding one WebKitWebView. Pages come from the application's own
// scheme ("kelvane-app://localhost/...", answered by the `PageServer` the shell sets); calls come
// as POST requests to the "ipc" scheme, each handed to the shell's `CallHandler` with the page's
// origin, the invoke key it carried and its window's label, and answered when the resolver
// answers. The bridge script that holds the key (page_bridge.h) is injected into the top frame of
// the application's own pages only. Events are posted to the main loop and run in every page;
// nobody waits for them. A window's close request, its moves and resizes, SIGTERM, SIGINT and
// SIGHUP (an exit request without a code) and the end of the loop go to the shell's run-event
// handler, which decides what is prevented.
//
//   GtkPlatform platform({.automation = has_flag(argv, "--automation"),
//                         .args = args, .window_state_file = dir / kWindowStateFile});
//   gui::PlatformShell shell(platform, platform::this_launch(argc, argv));
//   gui::run(shell, {});
//
// GTK is initialised by the first window, after start-up has finished writing the environment
// (GTK starts threads of its own). A window loads its page once the shell allows it
// (`load_pages`, else `run`): WebKit starts its web process then, and the calls a page makes
// before `run` wait for it. GTK and WebKit are touched on the main thread only: an
// operation called from another thread is posted to the main loop and answers at once (window
// changes and new windows are then queued, a message dialog is not confirmed, a file chooser is
// cancelled).
//
// With `automation`, WebKitWebDriver may drive the main view: the view is created controlled by
// automation and is handed to the driver's session, whose browser name is "Kelvane".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/context/window_icon.h"
#include "app/platform/shell_platform.h"

namespace kelvane::platform::gtk {

inline constexpr std::string_view kAutomationFlag = "--automation";
inline constexpr std::string_view kAutomationBrowserName = "Kelvane";

struct GtkOptions {
  bool automation = false;
  std::vector<std::string> args;  // the program's own arguments, for restart
  std::filesystem::path window_state_file;
  // Shown by every window, which has no icon of its own; it outlives the platform.
  const context::Icon* window_icon = nullptr;
  // No GPU renders here (renderer.h): the views never ask WebKit for hardware acceleration,
  // which would only start a GL context on a software rasteriser.
  bool software_rendering = false;
};

class GtkPlatform final : public ShellPlatform {
 public:
  explicit GtkPlatform(GtkOptions options);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  Done create_window(const context::WindowConfig& config) override;
  std::vector<std::string> window_labels() const override;
  Done show_window(std::string_view label) override;
  Done hide_window(std::string_view label) override;
  Done focus_window(std::string_view label) override;
  Done minimize_window(std::string_view label) override;
  Done unminimize_window(std::string_view label) override;
  vintrel::Result<bool, std::string> is_minimized(std::string_view label) override;
  Done set_fullscreen(std::string_view label, bool fullscreen) override;
  vintrel::Result<bool, std::string> is_fullscreen(std::string_view label) override;
  vintrel::Result<bool, std::string> is_maximized(std::string_view label) override;
  vintrel::Result<double, std::string> scale_factor(std::string_view label) override;
  Done set_size(std::string_view label, PhysicalSize size) override;
  vintrel::Result<bool, std::string> is_minimizable(std::string_view label) override;
  Done set_minimizable(std::string_view label, bool minimizable) override;

  bool emit_to_all(std::string_view name, const vintrel::json::Json& payload) override;
  bool emit_to(std::string_view label, std::string_view name,
               const vintrel::json::Json& payload) override;

  bool message_dialog(const MessageDialog& dialog) override;
  std::vector<std::string> choose_paths(const FileDialog& dialog) override;
  bool on_main_thread() const override;
  std::optional<std::string> choose_save_path(const SaveDialog& dialog) override;
  // The visible part of the window's web view, cut to `region` (a part outside the view is
  // transparent), as PNG.
  Done snapshot_region(std::string_view label, ViewRegion region, SnapshotDone done) override;
  Done write_png_to_clipboard(const PngImage& png) override;
  Done edit_page(std::string_view label, EditCommand command) override;
  Done open_path(std::string_view path) override;
  Done reveal_path(std::string_view path) override;
  Done set_menu(std::vector<MenuItem> items, MenuHandler on_item) override;
  Done set_menu_item_text(std::string_view id, std::string_view text) override;
  Done set_tray(TrayConfig tray, MenuHandler on_item) override;
  Done notify(const Notification& notification) override;
  Done restart() override;
  void post(std::function<void()> work) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void on_run_event(RunEventHandler handler) override;
  void request_exit(int code) override;
  void serve_pages(PageServer pages) override;
  void load_pages(std::string_view invoke_key) override;
  int run(std::string_view invoke_key, CallHandler on_call) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvane::platform::gtk
