// The two permission predicates the registry builds for each running agent, over the session's
// shared permission mode, and the delete test they rely on.
//
// `auto_approve_allows` lets a tool call through without an approval card while the session is
// in the auto permission mode, except a shell call that deletes files: every tool that runs a
// shell command ("bash" and "bash_start" alike) is looked into, so a background job cannot delete
// what a foreground command would have had to ask for. `confirm_required` is true in the manual
// mode.
//
//   auto permission = std::make_shared<SharedPermission>(PermissionMode::Auto);
//   RunPredicates predicates = run_predicates(permission);
//   predicates.auto_approve_allows("bash_start", R"({"command":"rm -rf build"})");  // false
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "app/session_settings/session_settings.h"

namespace kelvane::agent_runtime {

// A session's permission mode as its running agent sees it; the settings commands change it.
class SharedPermission {
 public:
  explicit SharedPermission(session_settings::PermissionMode mode) : mode_(mode) {}
  [[nodiscard]] session_settings::PermissionMode get() const {
    std::shared_lock lock(mutex_);
    return mode_;
  }
  void set(session_settings::PermissionMode mode) {
    std::unique_lock lock(mutex_);
    mode_ = mode;
  }

 private:
  mutable std::shared_mutex mutex_;
  session_settings::PermissionMode mode_;
};

// True when a shell command line may delete files: one of its commands (behind wrappers such as
// sudo or env, in `sh -c` scripts, after eval, under xargs or find -exec, in command
// substitutions, or find -delete) runs a deleting program (rm, rd, rmdir, shred, unlink,
// remove-item and their like) or a git clean that is not certainly a dry run
// (`git_command_cleans`), or its command word is only known when it runs.
[[nodiscard]] bool is_delete_command(std::string_view command);

// True when the call may delete files: a shell tool ("bash" or "bash_start", the name trimmed and
// lower-cased) whose "command" argument `is_delete_command`. Arguments of a shell tool that do not
// read as an object with a text "command" count as deleting: what cannot be read is not let
// through unasked. Every other tool gives false.
[[nodiscard]] bool is_delete_call(std::string_view tool, std::string_view arguments);

struct RunPredicates {
  // (tool name, argument JSON text): true in the auto mode for a call that deletes nothing.
  std::function<bool(std::string_view, std::string_view)> auto_approve_allows;
  // True in the manual mode.
  std::function<bool()> confirm_required;
};

[[nodiscard]] RunPredicates run_predicates(std::shared_ptr<const SharedPermission> permission);

}  // namespace kelvane::agent_runtime
