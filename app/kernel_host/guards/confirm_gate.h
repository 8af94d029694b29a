// ConfirmEditsGate: in the confirm-before-change permission mode (`manual`), asks the user before
// every tool call that may change something.
//
// The gate reads the session's `ConfirmModeShared` flag at every call, so a change of the
// permission mode during a turn affects the next call. Read-only tools (by `describe_tool`'s
// category) and shell commands that are plainly read-only (`ls -la`, `cat notes.txt`: a program
// from a short list and no shell operator at all) pass without a question. A catastrophic delete
// is left to the delete guard, which asks with its own wording. An approval answers Allow, so no
// later gate asks again about the same call; nothing is remembered between calls, and a refusal
// or an answer that never came denies.
//
//   ConfirmModeShared confirm(mode == PermissionMode::Manual);
//   builder.middleware(std::make_shared<ConfirmEditsGate>(confirm));
//   confirm.set(false);  // the user left confirm mode; the next call is not asked about
//
// The gate holds only the shared flag; the calls of one batch may run `before` at the same time.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/i18n/texts.h"
#include "engine/kernel/middleware.h"

namespace kelvane::confirm_gate {

inline constexpr vintrel::i18n::UiText kConfirmRefusedByUser{
    vintrel::i18n::TextKey::ConfirmRefusedByUser};
inline constexpr vintrel::i18n::UiText kConfirmNotDelivered{
    vintrel::i18n::TextKey::ConfirmNotDelivered};
// Logged for every call the user approved in this mode.
inline constexpr std::string_view kConfirmApprovedNote = "approved in confirm-before-change mode";

// Substrings of a shell command that make it more than one plain program run.
inline constexpr std::string_view kShellOperators[] = {">", "<",  ";", "&&", "||",
                                                       "|", "$(", "`", "&"};
// Programs whose plain runs only read.
inline constexpr std::string_view kReadOnlyPrograms[] = {"cat", "ls",   "pwd",   "head", "tail",
                                                         "wc",  "echo", "which", "type", "grep"};

// Whether the session is in confirm-before-change mode. Copies share one flag: the session keeps
// one and sets it, every assembled gate reads it.
class ConfirmModeShared {
 public:
  explicit ConfirmModeShared(bool on) : flag_(std::make_shared<std::atomic<bool>>(on)) {}
  // Over a flag the session's run record also holds and sets.
  explicit ConfirmModeShared(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}

  [[nodiscard]] bool get() const { return flag_->load(); }
  void set(bool on) const { flag_->store(on); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// True when the shell command holds none of `kShellOperators` and its program, wrappers skipped,
// is one of `kReadOnlyPrograms` (ASCII case ignored).
[[nodiscard]] bool is_plainly_read_only_command(std::string_view command);

// True for a shell call (`bash` or `bash_start`, trimmed, any case) whose command deletes the
// root or the home folder.
[[nodiscard]] bool is_catastrophic_bash_call(std::string_view tool, std::string_view arguments);

class ConfirmEditsGate final : public vintrel::kernel::ToolMiddleware {
 public:
  explicit ConfirmEditsGate(ConfirmModeShared confirm) : confirm_(std::move(confirm)) {}

  // Continue when the mode is off or the call cannot change anything; after asking, Allow or a
  // denial (`kConfirmRefusedByUser`, `kConfirmNotDelivered`).
  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;

 private:
  const ConfirmModeShared confirm_;
};

}  // namespace kelvane::confirm_gate
