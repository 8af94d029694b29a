// The loop guard: refuses a tool call that repeats an identical call of this turn once repeating
// it carries no new information.
//
// Models sometimes call the same tool with the same arguments again and again. Two parts share one
// `LoopGuardShared`: `LoopGuardMiddleware` counts the completed calls of each exact
// tool-and-arguments pair with their outputs and refuses a further one, and `LoopGuardClearHook`
// (first in the hook chain) empties the state at every turn start, so counts never carry over
// between user turns.
//
//   auto loop = std::make_shared<LoopGuardShared>();
//   builder.middleware(std::make_shared<LoopGuardMiddleware>(loop, record_hit));
//   hooks.push_back(std::make_shared<LoopGuardClearHook>(loop));
//
// The third identical call is the first that can be refused (two earlier identical results with
// the same output); the sixth is always refused. A refused call is never recorded, and only a
// successful new write resets the count. The engine's own guard over whole rounds is separate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kernel/hook.h"
#include "engine/kernel/middleware.h"

namespace kelvane::loop_guard {

inline constexpr std::size_t kMaxHistory = 32;

// Tools whose successful new calls count as progress.
inline constexpr std::string_view kLoopWriteTools[] = {"edit_file", "write_file", "create_file",
                                                       "search_replace"};

// 2 to 4 earlier identical calls with one stable output; the tool name and the count in place of
// the two {}.
inline constexpr std::string_view kLoopStableRefusal =
    "[Loop guard] `{}` has already run {} time(s) this turn with identical arguments, identical "
    "output, and no state change in between. The result is stable — it is what it is, and running "
    "it again returns the same thing. Something else has to change: a different command, different "
    "files to read, an edit that moves the code forward, or a question to the user. If you mention "
    "this to the user, say what the command showed and what you are trying next — this is a signal "
    "about the approach, not an error to report.";
// Five or more earlier identical calls.
inline constexpr std::string_view kLoopRepeatedRefusal =
    "[Loop guard] `{}` has already run {} time(s) this turn with identical arguments. What comes "
    "back differs only in incidental detail (timing, ordering, cache state) — another run carries "
    "no new information. Something else has to change: a different command or filter, different "
    "files to read, an edit that moves the code forward, or a question to the user. If you mention "
    "this to the user, say what the command showed and what you are trying next — this is a signal "
    "about the approach, not an error to report.";

// The tool name, one NUL, then the arguments: as compact JSON with object keys sorted when they
// parse, otherwise the text unchanged. White space and key order do not make calls differ.
[[nodiscard]] std::string call_key(std::string_view tool, std::string_view arguments);

// A fixed 64-bit hash of an output text; only equality is used.
[[nodiscard]] std::uint64_t output_hash(std::string_view output);

// The state both parts share, one per assembled agent. Each collection has its own lock, held only
// for one map or list operation; the history lock is never held while the pending lock is taken.
class LoopGuardShared {
 public:
  struct Entry {
    std::string key;
    std::uint64_t output_hash = 0;
    bool success = false;
  };

  // The refusal for a call with `key`, or none when it may run.
  [[nodiscard]] std::optional<std::string> refusal_for(std::string_view key,
                                                       std::string_view tool) const;
  void remember_pending(std::string call_id, std::string tool, std::string arguments);
  // The pending call's tool name and arguments, taken out of the map.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>>
  take_pending(std::string_view call_id);
  // Appends a completed call; a successful write with a new key first clears the history.
  void record(Entry entry, bool is_write);
  void clear();

  [[nodiscard]] std::size_t history_size() const;

 private:
  mutable std::mutex pending_mutex_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> pending_;
  mutable std::mutex history_mutex_;
  std::deque<Entry> history_;
};

class LoopGuardMiddleware final : public vintrel::kernel::ToolMiddleware {
 public:
  // Called with the tool name on every refusal (the session's loop-guard telemetry).
  using HitRecorder = std::function<void(std::string_view tool)>;

  LoopGuardMiddleware(std::shared_ptr<LoopGuardShared> shared, HitRecorder record_hit)
      : shared_(std::move(shared)), record_hit_(std::move(record_hit)) {}

  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  // Records the result; never changes it.
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

 private:
  const std::shared_ptr<LoopGuardShared> shared_;
  const HitRecorder record_hit_;
};

class LoopGuardClearHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit LoopGuardClearHook(std::shared_ptr<LoopGuardShared> shared)
      : shared_(std::move(shared)) {}

  // Empties the history and the pending calls.
  void turn_start(vintrel::kernel::Conversation& conversation) override;

 private:
  const std::shared_ptr<LoopGuardShared> shared_;
};

}  // namespace kelvane::loop_guard
