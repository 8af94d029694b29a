// HeadlessPlatform: the shell platform of tests, with no window system behind it.
//
// It records what the shell asked of it instead of doing it: windows are records (visible,
// focused, minimised, full screen), emitted events are kept in order and handed to an observer,
// every message dialog answers "not confirmed" and every file chooser "cancelled", the opener
// records the paths it was asked to open instead of launching anything, and menu, tray and
// notifications are kept as given. A test may have every later dialog confirmed instead
// (`confirm_dialogs`) and say what the user picks in later file choosers
// (`answer_file_choosers`). Restart is recorded and refused, since there is no application
// to start again. The event loop is a `Driver` that the owner supplies: the JSON-lines harness
// reads calls from standard input.
//
//   HeadlessPlatform platform([](HeadlessPlatform& self, std::string_view key,
//                                const CallHandler& deliver) { ...; return 0; });
//   platform.create_window(context::main_window_config());
//   platform.emit_to_all("open-workspace", Json{{"path", "/w"}});
//   EXPECT_EQ(platform.events().size(), 1U);
//
// Every operation is safe from any thread: asynchronous commands emit from worker threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/shell_platform.h"
#include "engine/toolkit/json.h"

namespace kelvane::platform {

// The text of restart's refusal.
inline constexpr std::string_view kHeadlessNoRestart =
    "restart is not available on the headless platform";

class HeadlessPlatform final : public ShellPlatform {
 public:
  struct Window {
    context::WindowConfig config;
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool fullscreen = false;
    bool minimizable = true;
    // How often the window was asked to show and to take the focus after its creation.
    int shows = 0;
    int focuses = 0;
    // None: the query fails.
    std::optional<bool> maximized = false;
    std::optional<double> scale = 1.0;
    std::optional<PhysicalSize> size{};
    int size_changes = 0;
    // The editing commands run in its page, in order.
    std::vector<EditCommand> edits{};
  };
  // One emitted event; no `window` means every window.
  struct Emitted {
    std::optional<std::string> window;
    std::string name;
    vintrel::json::Json payload;
  };
  enum class OpenKind { Open, Reveal };
  struct Opened {
    OpenKind kind;
    std::string path;
  };

  using Driver =
      std::function<int(HeadlessPlatform&, std::string_view invoke_key, const CallHandler&)>;
  using EventObserver = std::function<void(const Emitted&)>;

  // Without a driver, `run` has no loop to run and answers `kNoDriverExitStatus`.
  explicit HeadlessPlatform(Driver driver = {});
  static constexpr int kNoDriverExitStatus = 1;

  // Called for every emitted event after it was recorded, on the emitting thread.
  void observe_events(EventObserver observer);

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

  // Recorded; confirmed only after `confirm_dialogs(true)`.
  bool message_dialog(const MessageDialog& dialog) override;
  // Recorded; answers what `answer_file_choosers` gave, else none (cancelled).
  std::vector<std::string> choose_paths(const FileDialog& dialog) override;
  // Every thread is as good as any: nothing here is tied to one.
  bool on_main_thread() const override { return true; }
  // Recorded; answers what `answer_save_dialogs` gave, cancelled before that.
  std::optional<std::string> choose_save_path(const SaveDialog& dialog) override;
  // Kept until `complete_snapshots`, or completed at once with what `answer_snapshots` gave; a
  // label without a window is refused.
  Done snapshot_region(std::string_view label, ViewRegion region, SnapshotDone done) override;
  // Recorded as the clipboard's only content.
  Done write_png_to_clipboard(const PngImage& png) override;
  // Recorded in the window's `edits`.
  Done edit_page(std::string_view label, EditCommand command) override;
  Done open_path(std::string_view path) override;
  Done reveal_path(std::string_view path) override;
  Done set_menu(std::vector<MenuItem> items, MenuHandler on_item) override;
  Done set_menu_item_text(std::string_view id, std::string_view text) override;
  Done set_tray(TrayConfig tray, MenuHandler on_item) override;
  Done notify(const Notification& notification) override;
  Done restart() override;
  void post(std::function<void()> work) override;
  // Kept until `run_delayed`.
  void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  void on_run_event(RunEventHandler handler) override;
  // Records the code and delivers `ExitRequested` with it; unless prevented, `exit_code` has it.
  void request_exit(int code) override;
  // Runs the driver, then delivers `ExitEvent`.
  int run(std::string_view invoke_key, CallHandler on_call) override;

  // Whether later message dialogs are confirmed (as if the user chose Ok or Yes).
  void confirm_dialogs(bool confirmed);
  // The paths that later file choosers answer, as if the user chose them (empty: cancelled).
  void answer_file_choosers(std::vector<std::string> chosen);
  // What later save dialogs answer, as if the user chose that path (none: cancelled).
  void answer_save_dialogs(std::optional<std::string> path);

  // The regions of the snapshots not completed yet, in order.
  [[nodiscard]] std::vector<ViewRegion> pending_snapshots() const;
  // Completes every pending snapshot with `result`, as the web view would.
  void complete_snapshots(const vintrel::Result<PngImage, std::string>& result);
  // What later snapshots complete with at once (none: they are kept pending).
  void answer_snapshots(std::optional<vintrel::Result<PngImage, std::string>> result);
  // What the clipboard holds: the last PNG written, none before one was.
  [[nodiscard]] std::optional<PngImage> clipboard() const;

  // What the window system would say of a window: maximized and its scale factor (none: the
  // query fails).
  Done set_window_state(std::string_view label, std::optional<bool> maximized,
                        std::optional<double> scale);
  // Delivers a run event as the window system would; the handler's answer (true: prevented).
  bool deliver(const RunEvent& event);
  // The delays of the work `post_after` keeps, and running all of it as if they had passed.
  [[nodiscard]] std::vector<std::chrono::milliseconds> delayed() const;
  void run_delayed();
  [[nodiscard]] std::vector<int> exit_requests() const;
  // The code of the exit request that was let through, none before one was.
  [[nodiscard]] std::optional<int> exit_code() const;

  // The calling window of a page of `label`, or null when there is no such window.
  [[nodiscard]] std::shared_ptr<ipc::CallingWindow> calling_window(std::string_view label);

  // Chooses a menu or tray item as the user would; false when no item has that id.
  bool choose_menu_item(std::string_view id);
  bool choose_tray_item(std::string_view id);

  // What was recorded, copied under the lock.
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<Emitted> events() const;
  [[nodiscard]] std::vector<MessageDialog> dialogs() const;
  [[nodiscard]] std::vector<FileDialog> file_dialogs() const;
  [[nodiscard]] std::vector<SaveDialog> save_dialogs() const;
  [[nodiscard]] std::vector<Opened> opened() const;
  [[nodiscard]] std::vector<MenuItem> menu() const;
  [[nodiscard]] std::optional<TrayConfig> tray() const;
  [[nodiscard]] std::vector<Notification> notifications() const;
  [[nodiscard]] int restart_requests() const;

 private:
  Done change_window(std::string_view label, const std::function<void(Window&)>& change);
  bool record_event(Emitted event);

  Driver driver_;
  mutable std::mutex mutex_;
  EventObserver observer_;
  std::vector<Window> windows_;
  std::vector<Emitted> events_;
  std::vector<MessageDialog> dialogs_;
  bool confirm_dialogs_ = false;
  std::vector<FileDialog> file_dialogs_;
  std::vector<std::string> chosen_paths_;
  std::vector<SaveDialog> save_dialogs_;
  std::optional<std::string> save_answer_;
  std::vector<std::pair<ViewRegion, SnapshotDone>> snapshots_;
  std::optional<vintrel::Result<PngImage, std::string>> snapshot_answer_;
  std::optional<PngImage> clipboard_;
  std::vector<Opened> opened_;
  std::vector<MenuItem> menu_;
  MenuHandler on_menu_;
  std::optional<TrayConfig> tray_;
  MenuHandler on_tray_;
  std::vector<Notification> notifications_;
  int restarts_ = 0;
  struct Delayed {
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };
  std::vector<Delayed> delayed_;
  RunEventHandler on_run_event_;
  std::vector<int> exit_requests_;
  std::optional<int> exit_code_;
};

// "no window labelled LABEL": the failure of every operation on a window that does not exist.
[[nodiscard]] std::string no_window_text(std::string_view label);

}  // namespace kelvane::platform
