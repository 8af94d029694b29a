// System reminders: engine and host notes injected into the conversation as user-role messages
// wrapped in a `system-reminder` tag, and recognised again so they are not taken for user input.
//
//   history.push_back(reminder::synthetic_system_reminder("The todo list is empty."));
//   if (reminder::is_runtime_reminder(message)) continue;  // not typed by the user
#pragma once

#include <string>
#include <string_view>

#include "engine/kernel/message.h"

namespace vintrel::capabilities::reminder {

inline constexpr std::string_view kSystemReminderTag = "system-reminder";
inline constexpr std::string_view kSystemReminderOpen = "<system-reminder>";
inline constexpr std::string_view kSystemReminderClose = "</system-reminder>";
inline constexpr std::string_view kSystemReminderOrigin = "vintrel.system_reminder";

// "<system-reminder>\n" + body + "\n</system-reminder>"; the body is not escaped.
[[nodiscard]] std::string system_reminder_text(std::string_view body);

// True when `text`, trimmed, begins with the opening tag and ends with the closing tag.
[[nodiscard]] bool is_system_reminder(std::string_view text);

// True for a reminder the engine or the host made: the reminder origin, or a synthetic user
// message whose text is a reminder block. A reminder the user typed is not one.
[[nodiscard]] bool is_runtime_reminder(const kernel::Message& message);

// A synthetic user message carrying the reminder text and the reminder origin.
[[nodiscard]] kernel::Message synthetic_system_reminder(std::string_view body);

}  // namespace vintrel::capabilities::reminder
