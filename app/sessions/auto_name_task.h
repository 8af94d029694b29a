// The naming task behind `session_auto_name`: after the first reply, a model is shown the user's
// first question and the latest replies and asked for a short title, which replaces the session's
// name only while that name is still an automatic one.
//
// The whole model call (opening the stream and reading it) is bounded by 4 s on the given clock;
// every outcome but a rename is one "[auto_name] ..." line on standard error and nothing else.
// The caller runs it on a task of its own; it blocks for at most the model call and two reads.
//
//   Task naming = Task::spawn("auto-name", [=, &service](const CancellationToken&) {
//     sessions::run_auto_name(service, working_dir, session_id, provider);
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/provider.h"

namespace kelvane::sessions {

class SessionService;

inline constexpr std::chrono::seconds kAutoNameTimeout{4};
inline constexpr std::uint32_t kAutoNameMaxOutputTokens = 64;
inline constexpr float kAutoNameTemperature = 0.3F;
inline constexpr std::size_t kAutoNameReplyCount = 2;
inline constexpr std::size_t kAutoNameReplyChars = 200;

inline constexpr std::string_view kAutoNameSystemPrompt =
    "你是会话标题生成器。根据用户的首条提问和助手回复,生成一个简短的会话标题。要求:使用用户的主要语"
    "言;中文不超过 15 字,英文不超过 6 个词;只输出标题本身,不要标点、引号、解释、前缀。";

// The user message of the naming request.
[[nodiscard]] std::string auto_name_user_message(std::string_view first_prompt,
                                                 std::string_view assistant_summary);

// Runs the naming flow for one session to its end (a rename or a logged stop).
void run_auto_name(const SessionService& service, std::string_view working_dir,
                   std::string_view session_id,
                   const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                   const vintrel::Clock& clock = vintrel::Clock::real());

}  // namespace kelvane::sessions
