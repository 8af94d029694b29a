/*
 * Asks a model for a short title and renames the session with it, provided the stored name still
 * counts as automatic both before the request and after the answer. run_auto_name reads the
 * session, builds a request from its first prompt and latest replies, and passes it to ask_model;
 * the streamed text is then cleaned, checked and written. The caller gets no result: failed reads,
 * model calls and renames are logged, while a session or title that does not qualify ends the run
 * silently.
 */
#include "app/sessions/auto_name_task.h"

#include <optional>
#include <string>
#include <vector>

#include "app/session_handoff/titles.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/stored_session.h"
#include "app/sessions/auto_name.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/message.h"
#include "engine/kernel/stream.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/task.h"

namespace kelvane::sessions {
namespace {

using session_handoff::looks_like_machine_title;
using vintrel::kernel::ChatOptions;
using vintrel::kernel::Message;
using vintrel::kernel::StreamEvent;

constexpr std::string_view kTag = "auto_name";

void say(std::string_view text) {
  vintrel::log::line(kTag, text);
}

// The blank line goes in only once there is text before it, so two replies give one separator and
// no replies give an empty string.
std::string join_replies(const std::vector<std::string>& replies) {
  std::string out;
  for (const std::string& reply : replies) {
    if (!out.empty()) out += "\n\n";
    out += reply;
  }
  return out;
}

// The model's answer, or none after a logged failure. A watcher cancels the opening once the
// deadline passes, because the provider's open only returns early when cancelled.
std::optional<std::string> ask_model(vintrel::kernel::LlmProvider& provider,
                                     const std::vector<Message>& messages,
                                     const vintrel::Clock& clock) {
  ChatOptions options;
  options.max_output_tokens = kAutoNameMaxOutputTokens;
  options.temperature = kAutoNameTemperature;
  // A single point in time covers both phases: if opening takes 3 s of the 4 s, reading has 1 s
  // left.
  const vintrel::TimePoint deadline = clock.now() + kAutoNameTimeout;

  const vintrel::CancellationToken open_cancel;
  vintrel::Task watcher =
      vintrel::Task::spawn("auto-name-deadline", [&](const vintrel::CancellationToken& stop) {
        if (clock.sleep_until(deadline, stop)) open_cancel.cancel();
      });
  auto stream = provider.chat_stream(messages, {}, options, open_cancel);
  watcher.stop();
  watcher = vintrel::Task();  // joined: the watcher no longer touches `open_cancel`
  // Tested before the stream itself, so an open that failed because of the cancel is logged as a
  // timeout, and a stream that opened too late is dropped unread.
  if (open_cancel.is_cancelled() || clock.now() >= deadline) {
    say("llm chat_stream open timed out");
    return std::nullopt;
  }
  if (!stream) {
    say("llm chat_stream failed: " + stream.error().message);
    return std::nullopt;
  }

  std::string answer;
  while (true) {
    auto event = stream->next_until(clock, deadline);
    if (!event) {
      // A stream that closes without Done still yields its text, whereas running out of time below
      // discards what has arrived.
      if (event.error() == vintrel::RecvError::Closed) return answer;
      say("llm stream timed out");
      return std::nullopt;
    }
    // Error events and everything else are ignored: a stream that fails half-way gives the
    // answer so far, which the cleaning below judges like any other.
    if (const auto* delta = event->get_if<StreamEvent::TextDelta>()) answer += delta->text;
    if (event->is<StreamEvent::Done>()) return answer;
  }
}

}  // namespace

std::string auto_name_user_message(std::string_view first_prompt,
                                   std::string_view assistant_summary) {
  std::string text = "用户首条提问：\n";
  text += first_prompt;
  text += "\n\n助手回复摘要：\n";
  text += assistant_summary;
  text += "\n\n请直接输出标题：";
  return text;
}

void run_auto_name(const SessionService& service, std::string_view working_dir,
                   std::string_view session_id,
                   const std::shared_ptr<vintrel::kernel::LlmProvider>& provider,
                   const vintrel::Clock& clock) {
  auto read = service.read_stored_session(session_id);
  if (!read) {
    say("read session failed: " + read.error().display());
    return;
  }
  const session_store::StoredSession& session = read->session;
  // Sessions with no or one completed turn go on; from the second completed turn the name is left
  // alone.
  if (session.turn_completed_at.size() >= 2) return;
  const std::optional<std::string> prompt =
      SessionService::first_real_user_prompt(session.messages);
  if (!prompt) return;
  // Either sign of an automatic name is enough to go on; a name that fails both tests is kept.
  if (!looks_like_machine_title(session.name) && !title_matches_prompt(session.name, *prompt)) {
    return;
  }
  const std::string summary = join_replies(SessionService::recent_assistant_texts(
      session.messages, kAutoNameReplyCount, kAutoNameReplyChars));
  const std::vector<Message> messages = {Message::system(kAutoNameSystemPrompt),
                                         Message::user(auto_name_user_message(*prompt, summary))};

  const std::optional<std::string> answer = ask_model(*provider, messages, clock);
  if (!answer) return;
  const std::optional<std::string> title = clean_llm_title_output(*answer);
  // A rejected answer leaves the current name in place; there is no second request.
  if (!title || is_generic_title(*title) || looks_like_machine_title(*title)) return;

  // The user may have named the session while the model answered: look again before renaming.
  auto again = service.read_stored_session(session_id);
  if (!again) {
    say("recheck read failed: " + again.error().display());
    return;
  }
  // The prompt is taken from the second read too, so name and prompt are compared as they stand in
  // the same stored state.
  const std::optional<std::string> current_prompt =
      SessionService::first_real_user_prompt(again->session.messages);
  if (!SessionService::name_still_auto_overwritable(again->session.name, current_prompt)) return;
  if (auto renamed = service.rename(working_dir, session_id, *title); !renamed) {
    say("rename failed: " + renamed.error().display());
  }
}

}  // namespace kelvane::sessions
