/*
 * Test calls pass through `execute`, which counts the start, emits progress, waits at the gate if
 * there is one, and then records the return. One mutex guards the counters, the queued releases
 * and the finished calls, and one condition variable serves both the gated calls and the test's
 * waits, which is why each change wakes all waiters. The timeline has its own mutex because
 * several tools may write to it.
 */
#include "tests/support/controlled_tool.h"
#include "tests/support/real_time_limit.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/toolkit/json.h"

namespace kelvane::testing {
void CallTimeline::record(bool start, std::string_view tool, std::string_view arguments) {
  std::lock_guard guard(mutex_);
  entries_.push_back(Entry{start, std::string(tool), std::string(arguments)});
}

std::vector<CallTimeline::Entry> CallTimeline::entries() const {
  std::lock_guard guard(mutex_);
  return entries_;
}

// Replays the entries with a running count: start, start, return, start gives 1, 2, 1, 2, so the
// answer is 2. Each return must follow its start, since the count is unsigned and would wrap below
// zero.
std::size_t CallTimeline::max_overlap() const {
  std::lock_guard guard(mutex_);
  std::size_t running = 0;
  std::size_t most = 0;
  for (const Entry& entry : entries_) {
    running = entry.start ? running + 1 : running - 1;
    most = std::max(most, running);
  }
  return most;
}

// Fails if anything is running when the call starts, or if any other entry falls between its start
// and its return. When the same tool and arguments occur several times, each occurrence must pass.
// A call that was never recorded gives false.
bool CallTimeline::ran_alone(std::string_view tool, std::string_view arguments) const {
  std::lock_guard guard(mutex_);
  std::size_t running = 0;
  bool inside = false;
  bool found = false;
  for (const Entry& entry : entries_) {
    const bool mine = entry.tool == tool && entry.arguments == arguments;
    if (mine && entry.start) {
      if (running != 0) return false;
      inside = found = true;
    } else if (mine) {
      inside = false;
    } else if (inside) {
      return false;  // something started or returned while this call ran
    }
    running = entry.start ? running + 1 : running - 1;
  }
  return found;
}

std::vector<std::string> CallTimeline::start_order() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> order;
  for (const Entry& entry : entries_) {
    if (entry.start) order.push_back(entry.tool + "(" + entry.arguments + ")");
  }
  return order;
}

std::vector<std::string> CallTimeline::end_order() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> order;
  for (const Entry& entry : entries_) {
    if (!entry.start) order.push_back(entry.tool + "(" + entry.arguments + ")");
  }
  return order;
}

ControlledTool::ControlledTool() : ControlledTool(Options{}) {}

// The notice is copied out because `options_` is const and the copy is emptied when handed over.
// `options_` must stay declared before `intervention_`, whose initializer reads it.
ControlledTool::ControlledTool(Options options)
    : options_(std::move(options)), intervention_(options_.intervention) {}

// Releases queue up, so two made before any call let two gated calls through. An empty `result`
// still opens the gate and keeps the configured result.
void ControlledTool::release(std::optional<ToolResult> result) {
  {
    std::lock_guard guard(mutex_);
    releases_.push_back(std::move(result));
  }
  changed_.notify_all();
}

void ControlledTool::release_call(std::string_view arguments, std::optional<ToolResult> result) {
  {
    std::lock_guard guard(mutex_);
    call_releases_.emplace_back(std::string(arguments), std::move(result));
  }
  changed_.notify_all();
}

void ControlledTool::release_all() {
  {
    std::lock_guard guard(mutex_);
    released_all_ = true;
  }
  changed_.notify_all();
}

// `started_` never goes down, so calls that have already returned count too. The result is the
// condition itself, false if the limit passes first.
bool ControlledTool::wait_started(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] { return started_ >= count; });
}

bool ControlledTool::wait_finished(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kRealTimeLimit, [&] { return calls_.size() >= count; });
}

std::size_t ControlledTool::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}

std::size_t ControlledTool::running() const {
  std::lock_guard guard(mutex_);
  return running_;
}

std::size_t ControlledTool::max_running() const {
  std::lock_guard guard(mutex_);
  return max_running_;
}

std::vector<ControlledTool::Call> ControlledTool::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

// What matters is whether the option is set, not its value: an explicit false is returned as false
// and does not fall back to the default.
bool ControlledTool::risk(std::string_view arguments) const {
  return options_.risk ? *options_.risk : Tool::risk(arguments);
}

bool ControlledTool::read_only_hint() const {
  return options_.read_only ? *options_.read_only : Tool::read_only_hint();
}

bool ControlledTool::self_bounds_output() const {
  return options_.self_bounds_output ? *options_.self_bounds_output : Tool::self_bounds_output();
}

bool ControlledTool::parallel_safe(std::string_view arguments) const {
  return options_.parallel_safe ? *options_.parallel_safe : Tool::parallel_safe(arguments);
}

vintrel::json::Json ControlledTool::parameters_schema() const {
  if (options_.schema->is_null()) return vintrel::json::Json{{"type", "object"}};
  return *options_.schema;
}

std::string ControlledTool::always_grant_scope(std::string_view arguments) const {
  return options_.always_grant_scope ? *options_.always_grant_scope
                                     : Tool::always_grant_scope(arguments);
}

std::optional<std::string> ControlledTool::allow_all_group(std::string_view arguments) const {
  return options_.allow_all_group ? options_.allow_all_group : Tool::allow_all_group(arguments);
}

// The exchange empties the stored notice under the lock, so one caller gets it and later ones get
// nothing, whatever result they pass.
std::optional<PolicyNotice> ControlledTool::take_policy_intervention(const ToolResult&) {
  std::lock_guard guard(mutex_);
  return std::exchange(intervention_, std::nullopt);
}

ToolResult ControlledTool::execute(std::string_view arguments, const ToolContext& context) {
  // Written before the call counts as started: whoever waits for the start finds it there.
  if (options_.timeline) options_.timeline->record(true, options_.name, arguments);
  {
    std::lock_guard guard(mutex_);
    ++started_;
    ++running_;
    max_running_ = std::max(max_running_, running_);
  }
  changed_.notify_all();

  for (const std::string& text : options_.progress) context.progress.emit(text);

  ToolResult result = options_.result;
  bool cancelled = false;
  if (options_.gated) {
    // Registered before the lock is taken: a cancel callback running now takes the same mutex.
    auto wake = context.cancel.on_cancel([this] {
      // Taking the mutex keeps the wake-up from falling between a waiter's check of the token and
      // its sleep, where it would be lost.
      std::lock_guard guard(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // Looks the release up afresh each time, since other calls may add or erase entries while this
    // one sleeps. Call it with the mutex held.
    const auto mine = [&] {
      return std::find_if(call_releases_.begin(), call_releases_.end(),
                          [&](const auto& release) { return release.first == arguments; });
    };
    changed_.wait(lock, [&] {
      return released_all_ || !releases_.empty() || mine() != call_releases_.end() ||
             context.cancel.is_cancelled();
    });
    // The order sets who wins. A release for these arguments comes first and leaves the general
    // queue alone: after `release_call("a")` and `release()`, call "a" uses the former and the
    // next call the latter. Any release also beats a cancellation that has already fired, so a
    // call counts as cancelled when the token is the sole reason it woke.
    if (auto release = mine(); release != call_releases_.end()) {
      if (release->second) result = std::move(*release->second);
      call_releases_.erase(release);
    } else if (!releases_.empty()) {
      if (releases_.front()) result = std::move(*releases_.front());
      releases_.pop_front();
    } else if (!released_all_) {
      cancelled = true;
      result = ToolResult{.output = options_.name + ": cancelled", .is_error = true};
    }
  }

  // Written before the call counts as returned: whoever waits for the return finds it there.
  if (options_.timeline) options_.timeline->record(false, options_.name, arguments);
  {
    // Both changes share one lock, so no reader sees a call as neither running nor returned.
    // `wait_finished` can wake from here on, slightly before `execute` hands back its result.
    std::lock_guard guard(mutex_);
    --running_;
    calls_.push_back(Call{std::string(arguments), context.working_dir, cancelled});
  }
  changed_.notify_all();
  return result;
}

}  // namespace kelvane::testing
