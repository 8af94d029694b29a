/*
 * Wraps a body in the reminder tags as a synthetic user message stamped with an origin, and
 * recognises such messages later by that stamp or by their shape.
 */
#include "engine/capabilities/reminder.h"

#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::reminder {

std::string system_reminder_text(std::string_view body) {
  std::string text(kSystemReminderOpen);
  text += '\n';
  text += body;
  text += '\n';
  text += kSystemReminderClose;
  return text;
}

bool is_system_reminder(std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  return trimmed.starts_with(kSystemReminderOpen) && trimmed.ends_with(kSystemReminderClose);
}

bool is_runtime_reminder(const kernel::Message& message) {
  // The origin alone settles it, whatever the role or text; without it, tagged text counts only in
  // a synthetic user message.
  if (message.internal_origin == kSystemReminderOrigin) return true;
  return message.synthetic && message.role == kernel::Role::User &&
         is_system_reminder(message.text);
}

kernel::Message synthetic_system_reminder(std::string_view body) {
  kernel::Message message = kernel::Message::synthetic_user(system_reminder_text(body));
  message.internal_origin = std::string(kSystemReminderOrigin);
  return message;
}

}  // namespace vintrel::capabilities::reminder
