/*
 * Answers window, menu, dialog and opener operations from memory: each request is recorded under
 * mutex_, and the getters return copies of the records. Answers to dialogs and snapshots are set
 * beforehand, while delayed work and unanswered snapshots wait in lists until run_delayed or
 * complete_snapshots releases them. Handlers and observers are copied out under the lock and
 * called after it is released, so they may call the platform again. run gives control to the
 * driver, which takes the place of an event loop.
 */
#include "app/platform/headless_platform.h"

#include "app/lib/ipc/injected.h"
#include "app/platform/app_handle.h"

#include <algorithm>
#include <utility>

namespace kelvane::platform {
namespace {

// The item `id` among `items` and their submenus, or null.
MenuItem* find_item(std::vector<MenuItem>& items, std::string_view id) {
  // Items with an empty id cannot be looked up, so they can be neither chosen nor renamed.
  if (id.empty()) return nullptr;
  for (MenuItem& item : items) {
    if (item.id == id) return &item;
    // The search goes depth first: a submenu is finished before the next sibling, and the first
    // match wins when ids repeat. The pointer leads into the caller's vector, so it holds only
    // until that vector changes.
    if (MenuItem* inner = find_item(item.submenu, id)) return inner;
  }
  return nullptr;
}

bool has_item(std::vector<MenuItem>& items, std::string_view id) {
  return find_item(items, id) != nullptr;
}

}  // namespace

std::string no_window_text(std::string_view label) {
  return "no window labelled " + std::string(label);
}

HeadlessPlatform::HeadlessPlatform(Driver driver) : driver_(std::move(driver)) {}

void HeadlessPlatform::observe_events(EventObserver observer) {
  std::lock_guard guard(mutex_);
  observer_ = std::move(observer);
}

Done HeadlessPlatform::create_window(const context::WindowConfig& config) {
  std::lock_guard guard(mutex_);
  // The label check and the insertion share one lock, so two threads cannot both create the same
  // label.
  const bool taken = std::any_of(windows_.begin(), windows_.end(), [&](const Window& window) {
    return window.config.label == config.label;
  });
  if (taken) return vintrel::Err("a window labelled " + config.label + " already exists");
  // A window configured as hidden starts unfocused even when its configuration asks for focus.
  windows_.push_back(Window{.config = config,
                            .visible = config.visible,
                            .focused = config.visible && config.focus,
                            .minimized = false,
                            .fullscreen = config.fullscreen,
                            .minimizable = config.minimizable});
  return {};
}

std::vector<std::string> HeadlessPlatform::window_labels() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const Window& window : windows_) labels.push_back(window.config.label);
  return labels;
}

// Every setter of a window's state goes through here. The change runs while mutex_ is held, so it
// must stay short and touch just the window it is given. An unknown label leaves everything as it
// was and returns the error.
Done HeadlessPlatform::change_window(std::string_view label,
                                     const std::function<void(Window&)>& change) {
  std::lock_guard guard(mutex_);
  for (Window& window : windows_) {
    if (window.config.label != label) continue;
    change(window);
    return {};
  }
  return vintrel::Err(no_window_text(label));
}

// The counter also rises when the window is visible already, so it tells how often showing was
// asked for. Focus is left alone.
Done HeadlessPlatform::show_window(std::string_view label) {
  return change_window(label, [](Window& window) {
    window.visible = true;
    ++window.shows;
  });
}

Done HeadlessPlatform::hide_window(std::string_view label) {
  return change_window(label, [](Window& window) {
    window.visible = false;
    window.focused = false;
  });
}

// Sets the flag alone: a hidden or minimized window stays so, and other windows keep their focused
// flag.
Done HeadlessPlatform::focus_window(std::string_view label) {
  return change_window(label, [](Window& window) {
    window.focused = true;
    ++window.focuses;
  });
}

Done HeadlessPlatform::minimize_window(std::string_view label) {
  return change_window(label, [](Window& window) {
    window.minimized = true;
    window.focused = false;
  });
}

// Focus lost by minimizing does not come back here; that takes a separate focus_window call.
Done HeadlessPlatform::unminimize_window(std::string_view label) {
  return change_window(label, [](Window& window) { window.minimized = false; });
}

vintrel::Result<bool, std::string> HeadlessPlatform::is_minimized(std::string_view label) {
  // Reads a copy taken under the lock, so the answer is the state at that moment and may be
  // outdated once it is returned.
  auto found = window(label);
  if (!found) return vintrel::Err(no_window_text(label));
  return found->minimized;
}

Done HeadlessPlatform::set_fullscreen(std::string_view label, bool fullscreen) {
  return change_window(label, [fullscreen](Window& window) { window.fullscreen = fullscreen; });
}

vintrel::Result<bool, std::string> HeadlessPlatform::is_fullscreen(std::string_view label) {
  auto found = window(label);
  if (!found) return vintrel::Err(no_window_text(label));
  return found->fullscreen;
}

vintrel::Result<bool, std::string> HeadlessPlatform::is_maximized(std::string_view label) {
  auto found = window(label);
  if (!found) return vintrel::Err(no_window_text(label));
  // An empty value is a different failure from an unknown label: the window exists but has no
  // answer to give. set_window_state supplies or clears that value.
  if (!found->maximized) return vintrel::Err(std::string("the window cannot tell"));
  return *found->maximized;
}

vintrel::Result<double, std::string> HeadlessPlatform::scale_factor(std::string_view label) {
  auto found = window(label);
  if (!found) return vintrel::Err(no_window_text(label));
  if (!found->scale) return vintrel::Err(std::string("the window cannot tell"));
  return *found->scale;
}

// Stores the size as given and counts the call, even when the size is unchanged. The stored scale
// plays no part.
Done HeadlessPlatform::set_size(std::string_view label, PhysicalSize size) {
  return change_window(label, [size](Window& window) {
    window.size = size;
    ++window.size_changes;
  });
}

vintrel::Result<bool, std::string> HeadlessPlatform::is_minimizable(std::string_view label) {
  auto found = window(label);
  if (!found) return vintrel::Err(no_window_text(label));
  return found->minimizable;
}

Done HeadlessPlatform::set_minimizable(std::string_view label, bool minimizable) {
  return change_window(label, [minimizable](Window& window) { window.minimizable = minimizable; });
}

// Both values are replaced together, so passing nullopt for one erases what was set before, and
// the matching query then fails. With maximized true and scale nullopt, is_maximized answers true
// and scale_factor returns an error.
Done HeadlessPlatform::set_window_state(std::string_view label, std::optional<bool> maximized,
                                        std::optional<double> scale) {
  return change_window(label, [&](Window& window) {
    window.maximized = maximized;
    window.scale = scale;
  });
}

// The event is recorded before the observer hears of it, so an observer that calls events() finds
// it there. When two threads emit at once, the observer may see their events in another order than
// the record holds.
bool HeadlessPlatform::record_event(Emitted event) {
  EventObserver observer;
  {
    std::lock_guard guard(mutex_);
    events_.push_back(event);
    observer = observer_;
  }
  // Outside the lock: the observer may write to a pipe that is slow to drain, and other threads
  // must still be able to emit meanwhile.
  if (observer) observer(event);
  return true;
}

bool HeadlessPlatform::emit_to_all(std::string_view name, const vintrel::json::Json& payload) {
  return record_event(Emitted{std::nullopt, std::string(name), payload});
}

bool HeadlessPlatform::emit_to(std::string_view label, std::string_view name,
                               const vintrel::json::Json& payload) {
  // An unknown label records nothing and reaches no observer. The lookup releases the lock before
  // record_event takes it again.
  if (!window(label)) return false;
  return record_event(Emitted{std::string(label), std::string(name), payload});
}

// Returns at once with the preset answer, after noting the dialog for dialogs().
bool HeadlessPlatform::message_dialog(const MessageDialog& dialog) {
  std::lock_guard guard(mutex_);
  dialogs_.push_back(dialog);
  // Unless a test says otherwise nobody is there to confirm: what a dialog guards does not happen.
  return confirm_dialogs_;
}

void HeadlessPlatform::confirm_dialogs(bool confirmed) {
  std::lock_guard guard(mutex_);
  confirm_dialogs_ = confirmed;
}

std::vector<std::string> HeadlessPlatform::choose_paths(const FileDialog& dialog) {
  std::lock_guard guard(mutex_);
  file_dialogs_.push_back(dialog);
  // The preset list is not used up: every chooser gets the same paths until answer_file_choosers
  // replaces them.
  return chosen_paths_;
}

void HeadlessPlatform::answer_file_choosers(std::vector<std::string> chosen) {
  std::lock_guard guard(mutex_);
  chosen_paths_ = std::move(chosen);
}

std::optional<std::string> HeadlessPlatform::choose_save_path(const SaveDialog& dialog) {
  std::lock_guard guard(mutex_);
  save_dialogs_.push_back(dialog);
  // As with the file choosers, the answer stays in place for later dialogs; nullopt means that no
  // path was chosen.
  return save_answer_;
}

void HeadlessPlatform::answer_save_dialogs(std::optional<std::string> path) {
  std::lock_guard guard(mutex_);
  save_answer_ = std::move(path);
}

Done HeadlessPlatform::open_path(std::string_view path) {
  std::lock_guard guard(mutex_);
  opened_.push_back(Opened{OpenKind::Open, std::string(path)});
  return {};
}

Done HeadlessPlatform::reveal_path(std::string_view path) {
  std::lock_guard guard(mutex_);
  opened_.push_back(Opened{OpenKind::Reveal, std::string(path)});
  return {};
}

// Items and handler change under one lock, so choose_menu_item never pairs a new item with an old
// handler.
Done HeadlessPlatform::set_menu(std::vector<MenuItem> items, MenuHandler on_item) {
  std::lock_guard guard(mutex_);
  menu_ = std::move(items);
  on_menu_ = std::move(on_item);
  return {};
}

Done HeadlessPlatform::set_menu_item_text(std::string_view id, std::string_view text) {
  std::lock_guard guard(mutex_);
  // The pointer leads into menu_, so the lock must be held until the text is replaced.
  MenuItem* item = find_item(menu_, id);
  if (item == nullptr) return vintrel::Err("no menu item " + std::string(id));
  item->text = std::string(text);
  return {};
}

Done HeadlessPlatform::set_tray(TrayConfig tray, MenuHandler on_item) {
  std::lock_guard guard(mutex_);
  tray_ = std::move(tray);
  on_tray_ = std::move(on_item);
  return {};
}

Done HeadlessPlatform::notify(const Notification& notification) {
  std::lock_guard guard(mutex_);
  notifications_.push_back(notification);
  return {};
}

// The request is counted and then refused, so callers take their failure path while
// restart_requests() shows the attempt.
Done HeadlessPlatform::restart() {
  std::lock_guard guard(mutex_);
  ++restarts_;
  return vintrel::Err(std::string(kHeadlessNoRestart));
}

void HeadlessPlatform::post(std::function<void()> work) {
  // No loop owns a thread here and every operation is safe from any thread: the work runs at once,
  // on the posting thread.
  if (work) work();
}

// The delay is recorded but not waited for; the work stays in the list until run_delayed.
void HeadlessPlatform::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard guard(mutex_);
  delayed_.push_back(Delayed{delay, std::move(work)});
}

std::vector<std::chrono::milliseconds> HeadlessPlatform::delayed() const {
  std::lock_guard guard(mutex_);
  std::vector<std::chrono::milliseconds> delays;
  for (const Delayed& later : delayed_) delays.push_back(later.delay);
  return delays;
}

// Runs the waiting work in the order it was posted, not by delay: work posted with 500 ms and then
// 100 ms runs in that same order.
void HeadlessPlatform::run_delayed() {
  std::vector<Delayed> due;
  {
    std::lock_guard guard(mutex_);
    // Swapping empties the list before any work runs. Work that calls post_after therefore waits
    // for the next run_delayed, and a task that reposts itself does not loop here.
    due.swap(delayed_);
  }
  for (Delayed& later : due) later.work();
}

void HeadlessPlatform::on_run_event(RunEventHandler handler) {
  std::lock_guard guard(mutex_);
  on_run_event_ = std::move(handler);
}

// Returns what the handler returns, or false when none is set. The handler is copied so that it
// runs without the lock and may call the platform or even replace itself.
bool HeadlessPlatform::deliver(const RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard guard(mutex_);
    handler = on_run_event_;
  }
  return handler && handler(event);
}

void HeadlessPlatform::request_exit(int code) {
  {
    std::lock_guard guard(mutex_);
    exit_requests_.push_back(code);
  }
  // A handler that returns true holds the exit back. After request_exit(3) the 3 is in
  // exit_requests() either way, but exit_code() becomes 3 only if the handler returned false or
  // none is set. A later request that is not held back overwrites the code.
  if (deliver(ExitRequested{code})) return;
  std::lock_guard guard(mutex_);
  exit_code_ = code;
}

std::vector<int> HeadlessPlatform::exit_requests() const {
  std::lock_guard guard(mutex_);
  return exit_requests_;
}

std::optional<int> HeadlessPlatform::exit_code() const {
  std::lock_guard guard(mutex_);
  return exit_code_;
}

// The driver runs on the calling thread, and its status is the result, whatever exit_code() says.
// ExitEvent follows once the driver has returned, and the handler's answer to it is ignored.
// Without a driver no event is delivered.
int HeadlessPlatform::run(std::string_view invoke_key, CallHandler on_call) {
  if (!driver_) return kNoDriverExitStatus;
  const int status = driver_(*this, invoke_key, on_call);
  (void)deliver(ExitEvent{});
  return status;
}

std::shared_ptr<ipc::CallingWindow> HeadlessPlatform::calling_window(std::string_view label) {
  // Callers must expect null for an unknown label. The label is copied, so the window object does
  // not depend on the caller's text.
  if (!window(label)) return nullptr;
  return std::make_shared<PlatformWindow>(*this, std::string(label));
}

// Acts as a user's click: the id is looked up in submenus too, and the handler runs on the calling
// thread before this returns. True means the item exists, even if no handler is set.
bool HeadlessPlatform::choose_menu_item(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard guard(mutex_);
    if (!has_item(menu_, id)) return false;
    handler = on_menu_;
  }
  if (handler) handler(id);
  return true;
}

bool HeadlessPlatform::choose_tray_item(std::string_view id) {
  MenuHandler handler;
  {
    std::lock_guard guard(mutex_);
    // No tray and an unknown item give the same false. The handler is the one set with the tray,
    // not the menu's.
    if (!tray_ || !has_item(tray_->menu, id)) return false;
    handler = on_tray_;
  }
  if (handler) handler(id);
  return true;
}

// Hands out a copy, so changing the result does not change the platform, and later changes do not
// show in it. It takes the lock itself, which is why callers here use it before locking or not at
// all.
std::optional<HeadlessPlatform::Window> HeadlessPlatform::window(std::string_view label) const {
  std::lock_guard guard(mutex_);
  for (const Window& window : windows_) {
    if (window.config.label == label) return window;
  }
  return std::nullopt;
}

std::vector<HeadlessPlatform::Emitted> HeadlessPlatform::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<MessageDialog> HeadlessPlatform::dialogs() const {
  std::lock_guard guard(mutex_);
  return dialogs_;
}

std::vector<FileDialog> HeadlessPlatform::file_dialogs() const {
  std::lock_guard guard(mutex_);
  return file_dialogs_;
}

std::vector<SaveDialog> HeadlessPlatform::save_dialogs() const {
  std::lock_guard guard(mutex_);
  return save_dialogs_;
}

std::vector<HeadlessPlatform::Opened> HeadlessPlatform::opened() const {
  std::lock_guard guard(mutex_);
  return opened_;
}

std::vector<MenuItem> HeadlessPlatform::menu() const {
  std::lock_guard guard(mutex_);
  return menu_;
}

std::optional<TrayConfig> HeadlessPlatform::tray() const {
  std::lock_guard guard(mutex_);
  return tray_;
}

std::vector<Notification> HeadlessPlatform::notifications() const {
  std::lock_guard guard(mutex_);
  return notifications_;
}

int HeadlessPlatform::restart_requests() const {
  std::lock_guard guard(mutex_);
  return restarts_;
}

}  // namespace kelvane::platform

namespace kelvane::platform {

// Either answers at once, calling done before this returns, or queues the request for
// complete_snapshots. An unknown label returns an error and done is never called.
Done HeadlessPlatform::snapshot_region(std::string_view label, ViewRegion region,
                                       SnapshotDone done) {
  std::unique_lock guard(mutex_);
  const bool found = std::any_of(windows_.begin(), windows_.end(), [&](const Window& window) {
    return window.config.label == label;
  });
  if (!found) return vintrel::Err(no_window_text(label));
  if (!snapshot_answer_) {
    snapshots_.emplace_back(region, std::move(done));
    return {};
  }
  // The answer is copied before the lock is released, since answer_snapshots may replace it while
  // done runs.
  const vintrel::Result<PngImage, std::string> answer = *snapshot_answer_;
  guard.unlock();
  done(answer);
  return {};
}

// Affects requests made from now on; those already queued still wait for complete_snapshots.
// Passing nullopt goes back to queueing.
void HeadlessPlatform::answer_snapshots(
    std::optional<vintrel::Result<PngImage, std::string>> result) {
  std::lock_guard guard(mutex_);
  snapshot_answer_ = std::move(result);
}

Done HeadlessPlatform::write_png_to_clipboard(const PngImage& png) {
  std::lock_guard guard(mutex_);
  clipboard_ = png;
  return {};
}

Done HeadlessPlatform::edit_page(std::string_view label, EditCommand command) {
  // The command is added to the window's list in call order; no page content changes.
  return change_window(label, [command](Window& window) { window.edits.push_back(command); });
}

std::vector<ViewRegion> HeadlessPlatform::pending_snapshots() const {
  std::lock_guard guard(mutex_);
  std::vector<ViewRegion> regions;
  for (const auto& [region, done] : snapshots_) regions.push_back(region);
  return regions;
}

// Gives every queued request the same result, an error included, in the order they were made. The
// swap means that a snapshot requested from inside done joins a fresh queue and is not completed
// by this call.
void HeadlessPlatform::complete_snapshots(const vintrel::Result<PngImage, std::string>& result) {
  std::vector<std::pair<ViewRegion, SnapshotDone>> pending;
  {
    std::lock_guard guard(mutex_);
    pending.swap(snapshots_);
  }
  for (auto& [region, done] : pending) done(result);
}

std::optional<PngImage> HeadlessPlatform::clipboard() const {
  std::lock_guard guard(mutex_);
  return clipboard_;
}

}  // namespace kelvane::platform
