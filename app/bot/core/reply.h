// What a chat bot makes of its agent's front-end events: the few `Ev` values a chat reply needs,
// and the one reply text they render to by the bot's reply granularity.
//
// clang-format off
//   std::optional<Ev> ev = relay_event("agent-text-delta", payload);   // Ev::Text{"hi"}
//   ReplyMode mode = mode_of("full");
//   std::string reply = finalize({"bash"}, " done ", mode);            // "🔧 bash\n\ndone"
// clang-format on
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::bot {

enum class ReplyMode : std::uint8_t { Standard = 0, Full = 1, Summary = 2 };

namespace ev {
struct Text {
  std::string text;
};
struct Tool {
  std::string name;
};
struct Done {};
struct Approval {
  std::string call_id;
  std::string summary;
};
struct Error {
  std::string message;
};
}  // namespace ev

using Ev = std::variant<ev::Text, ev::Tool, ev::Done, ev::Approval, ev::Error>;

inline constexpr std::string_view kNoTextOutput = "（已完成，无文本输出）";
inline constexpr std::string_view kUnknownError = "未知错误";
inline constexpr std::string_view kToolFallback = "工具";

// "summary" is `Summary`, "full" is `Full`, every other text `Standard`.
[[nodiscard]] ReplyMode mode_of(std::string_view granularity);

// The event a chat waits for, or none for every other event and for a payload that lacks what
// the event needs. Approvals and errors always come through, with their fall-backs.
[[nodiscard]] std::optional<Ev> relay_event(std::string_view name,
                                            const vintrel::json::Json& payload);

// The tool name and its arguments on one line: white space runs become one space, cut after 160
// characters with "…"; the name alone when there are no arguments.
[[nodiscard]] std::string summarize(std::string_view tool, std::string_view arguments);

// The reply of a turn: the trimmed text; in `Full` mode the tool lines ("🔧 name") in front; in
// `Summary` mode cut after 200 characters with "…". May be empty.
[[nodiscard]] std::string render(const std::vector<std::string>& tools, std::string_view text,
                                 ReplyMode mode);
// `render`, or `kNoTextOutput` when that is blank.
[[nodiscard]] std::string finalize(const std::vector<std::string>& tools, std::string_view text,
                                   ReplyMode mode);

}  // namespace kelvane::bot
