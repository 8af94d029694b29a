// CCExternalHooks: the user's command hooks in one agent session, as a lifecycle hook and as a
// tool middleware.
//
// Session start, prompt submission, turn end and session end run every hook of their event side
// by side and read the answers in list order: context for the model, a refused prompt, nothing.
// Before a tool call the matching PreToolUse hooks run one after another and may allow, ask,
// deny or rewrite it; after the call the matching post-tool hooks may rewrite its result or add a
// block notice.
//
// An object made by `load_with_extra` follows its hooks files while the session runs: before each
// event it fires it looks at the two hooks files and the trust record, and when one of them has
// changed it reads them again, so a file trusted, edited or added while the session is open takes
// effect at the next prompt or tool call.
//
// A hook's "allow" never passes the `guards` (the gates for sensitive paths, the workspace,
// destructive commands and the user's deny rules): they are asked in turn, and the first that
// does not let the call go on decides. An "ask" is put to the user with the arguments as the hooks
// left them.
//
//   auto hooks = CCExternalHooks::load_with_extra(project_dir, engine_home, plugin_hooks);
//   if (!hooks.empty()) {
//     auto shared = std::make_shared<CCExternalHooks>(std::move(hooks).with_session_id(id));
//     builder.hook(shared).middleware(shared);
//   }
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/cc_hooks/config.h"
#include "engine/capabilities/cc_hooks/runner.h"
#include "engine/kernel/hook.h"
#include "engine/kernel/middleware.h"
#include "engine/toolkit/clock.h"

namespace vintrel::cc_hooks {

class CCExternalHooks final : public kernel::LifecycleHooks, public kernel::ToolMiddleware {
 public:
  CCExternalHooks(std::vector<HookConfig> configs, std::string project_dir,
                  const Clock& clock = Clock::real());

  // Both hooks files of `project_dir` and `engine_home`, then `extra` (the plugins' hooks). The
  // hooks of an untrusted project file are left out; the session's first start says so once.
  [[nodiscard]] static CCExternalHooks load_with_extra(const std::filesystem::path& project_dir,
                                                       const std::filesystem::path& engine_home,
                                                       std::vector<HookConfig> extra,
                                                       const Clock& clock = Clock::real());

  [[nodiscard]] CCExternalHooks with_session_id(std::string session_id) &&;
  // The gates a hook's "allow" is still checked against, in order.
  [[nodiscard]] CCExternalHooks
  with_guards(std::vector<std::shared_ptr<kernel::ToolMiddleware>> guards) &&;

  CCExternalHooks(CCExternalHooks&& other) noexcept;
  CCExternalHooks& operator=(CCExternalHooks&&) = delete;

  // As the files read when they were last looked at.
  bool empty() const { return loaded()->configs.empty(); }
  std::vector<HookConfig> configs() const { return loaded()->configs; }
  std::vector<HookConfig> untrusted() const { return loaded()->untrusted; }

  // The configs of `event` in list order whose matcher accepts `tool_name`; all of the event
  // when there is no name.
  [[nodiscard]] std::vector<HookConfig> matching(HookEvent event,
                                                 std::optional<std::string_view> tool_name) const;

  void session_start(kernel::Conversation& conversation, bool resumed) override;
  std::optional<std::string> user_prompt_submit(std::string& prompt) override;
  void turn_complete(const kernel::Conversation& conversation, kernel::StopReason reason,
                     const kernel::RoundContext& round) override;
  void session_end(const kernel::Conversation& conversation) override;

  kernel::BeforeOutcome before(kernel::ToolCall& call, const kernel::Tool& tool,
                               const kernel::RequestCtx& requests) override;
  std::optional<std::string> after(kernel::ToolResult& result, const kernel::Tool* tool) override;

 private:
  // One reading of the hooks: replaced whole when the files change, so an event that began with
  // one reading finishes with it.
  struct Loaded {
    std::vector<HookConfig> configs;
    std::vector<HookConfig> untrusted;
    std::filesystem::path untrusted_file;
    bool has_post_hooks = false;
  };
  // Where a followed object reads its hooks from, and how the files looked at the last reading.
  struct Source {
    std::filesystem::path project_dir;
    std::filesystem::path engine_home;
    std::vector<HookConfig> extra;
    std::string stamp;
  };

  static std::shared_ptr<const Loaded> make_loaded(std::vector<HookConfig> configs,
                                                   std::vector<HookConfig> untrusted,
                                                   std::filesystem::path untrusted_file);
  std::shared_ptr<const Loaded> loaded() const;
  // The current reading, read again first when a followed file changed.
  std::shared_ptr<const Loaded> refreshed();

  std::vector<std::optional<HookRun>> run_side_by_side(const std::vector<HookConfig>& hooks,
                                                       const std::string& payload) const;
  std::optional<HookRun> run_one(const HookConfig& hook, const std::string& payload) const;
  PreToolOutcome run_pre_tool(kernel::ToolCall& call, const Loaded& hooks) const;

  mutable std::mutex loaded_mutex_;
  std::shared_ptr<const Loaded> loaded_;
  std::optional<Source> source_;  // none: the configs given stay as they are
  std::string project_dir_;
  std::string session_id_;
  const Clock* clock_;
  std::vector<std::shared_ptr<kernel::ToolMiddleware>> guards_;

  std::mutex mutex_;
  std::map<std::string, std::string> pending_post_calls_;  // call id -> tool name
  bool untrusted_said_ = false;
};

}  // namespace vintrel::cc_hooks
