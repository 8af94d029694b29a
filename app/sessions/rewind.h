// What a rewind takes, answers and fails with: the scope (the conversation, the code, or both),
// the outcome (the prompt handed back to the input box and the files restored) and the errors in
// the form the front end receives them. The rewind itself is `SessionService::execute_rewind`
// and `execute_rewind_files` (rewind_execution.cpp).
//
//   auto scope = RewindScope::parse("conversation_and_code");
//   auto done = service.execute_rewind(folder, id, 3, *scope, false, edit);
//   if (!done) return Err(done.error().into_command_error());  // {"code":"conflicts",…} or text
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/kernel/json_fwd.h"
#include "engine/kernel/result.h"

namespace kelvane::sessions {

inline constexpr std::string_view kUnsupportedRewindScope = "不支持的回退范围：";
inline constexpr std::string_view kRewindQueryFailed = "查询回退点失败：";
inline constexpr std::string_view kNoCodeSnapshotToRestore = "该回退点没有代码快照，无法恢复文件";
inline constexpr std::string_view kNoCodeSnapshotForFiles = "该回退点没有代码快照，无法回退文件";
inline constexpr std::string_view kNoFilesToRewind = "未指定要回退的文件";
inline constexpr std::string_view kRewindCaptureSkipped =
    "磁盘空间或代码快照容量不足，暂时无法回退代码";
inline constexpr std::string_view kRewindCutFailed = "截断会话失败：";
// A code rewind that found no file to bring back: the workspace already is as before the turn.
inline constexpr std::string_view kRewindNothingToRestore =
    "没有需要恢复的文件：工作区已是该轮之前的状态";
// A path a file rewind was asked for that is not a plain path inside the workspace.
inline constexpr std::string_view kInvalidRewindPath = "无效的回退文件路径：";

struct RewindScope {
  enum class Kind { Conversation, Code, ConversationAndCode };
  Kind kind = Kind::Conversation;

  // "conversation", "code" or "conversation_and_code"; anything else is refused.
  [[nodiscard]] static vintrel::Result<RewindScope, std::string> parse(std::string_view text);
  [[nodiscard]] bool cuts_conversation() const { return kind != Kind::Code; }
  [[nodiscard]] bool restores_code() const { return kind != Kind::Conversation; }
};

struct RewindOutcome {
  // The prompt the cut removed, for the input box; none when the conversation was not cut.
  std::optional<std::string> restored_prompt;
  // Workspace-relative paths.
  std::vector<std::string> restored_files;

  friend bool operator==(const RewindOutcome&, const RewindOutcome&) = default;
};

// "restored_prompt", "restored_files".
[[nodiscard]] vintrel::json::Json to_json(const RewindOutcome& outcome);

struct RewindError {
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  // Files the user changed since the turn; the front end asks before it repeats the rewind with
  // the conflict confirmed.
  struct Conflicts {
    std::vector<std::string> paths;
    friend bool operator==(const Conflicts&, const Conflicts&) = default;
  };
  struct Unavailable {
    std::string text;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Message, Conflicts, Unavailable> form;

  static RewindError message(std::string text) { return {Message{std::move(text)}}; }
  // A message text: the JSON string. Conflicts: {"code": "conflicts", "paths": […]}.
  // Unavailable: {"code": "unavailable", "message": …}.
  [[nodiscard]] vintrel::json::Json into_command_error() const;

  friend bool operator==(const RewindError&, const RewindError&) = default;
};

// What the conversation cut of a rewind needs of the screen: the message's client id and its
// place in the displayed list.
struct RewindEditRequest {
  std::string session_id;
  std::string working_dir;
  std::optional<std::string> client_message_id;
  std::uint64_t display_index = 0;
};

}  // namespace kelvane::sessions
