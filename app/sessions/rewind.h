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

#include "engine/i18n/texts.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr vintrel::i18n::UiText kUnsupportedRewindScope{
    vintrel::i18n::TextKey::UnsupportedRewindScope};
inline constexpr vintrel::i18n::UiText kRewindQueryFailed{
    vintrel::i18n::TextKey::RewindQueryFailed};
inline constexpr vintrel::i18n::UiText kNoCodeSnapshotToRestore{
    vintrel::i18n::TextKey::NoCodeSnapshotToRestore};
inline constexpr vintrel::i18n::UiText kNoCodeSnapshotForFiles{
    vintrel::i18n::TextKey::NoCodeSnapshotForFiles};
inline constexpr vintrel::i18n::UiText kNoFilesToRewind{vintrel::i18n::TextKey::NoFilesToRewind};
inline constexpr vintrel::i18n::UiText kRewindCaptureSkipped{
    vintrel::i18n::TextKey::RewindCaptureSkipped};
inline constexpr vintrel::i18n::UiText kRewindCutFailed{vintrel::i18n::TextKey::RewindCutFailed};
// A code rewind that found no file to bring back: the workspace already is as before the turn.
inline constexpr vintrel::i18n::UiText kRewindNothingToRestore{
    vintrel::i18n::TextKey::RewindNothingToRestore};
// A path a file rewind was asked for that is not a plain path inside the workspace.
inline constexpr vintrel::i18n::UiText kInvalidRewindPath{
    vintrel::i18n::TextKey::InvalidRewindPath};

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
