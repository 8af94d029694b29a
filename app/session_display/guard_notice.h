// What the user sees of a tool result: the refusal texts of the host's guards are written for the
// model, so the display swaps them for short Chinese notices, and the engine's recovery marker for
// its Chinese reading.
//
// The guards deny with these refusal texts (the engine records "blocked: " and the text as the
// call's error result); keeping them here, beside the notice that replaces them, means a guard and
// the display cannot drift apart.
//
//   auto [text, kind] = guard_notice::guard_user_notice(result.output, result.is_error);
//   payload["success"] = kind != NoticeClass::Error;
#pragma once

#include <string>
#include <string_view>

#include "engine/i18n/texts.h"

namespace kelvane::guard_notice {

// The application credential guard's refusal, for the model.
inline constexpr std::string_view kCredentialGuardRefusal =
    "This path holds Kelvane's own sign-in tokens and API keys, so the call was not run. Do "
    "not try to read or search these files another way (another tool, a script, a copy, or a "
    "different spelling of the path). If the user wants to check or change these "
    "credentials, point them to Kelvane's Settings.";

// The dev-server shell guard's refusal, for the model.
inline constexpr std::string_view kDevServerGuardRefusal =
    "This project's dev server lives in the app's built-in preview panel, and the "
    "`dev_server` tool is how you reach it (action: start | restart | stop | status). It "
    "drives the same server the panel shows, so the URL and port always match what the user "
    "is looking at. A shell command (npm/pnpm/yarn run dev|start|serve, vite, next dev, ng "
    "serve, react-scripts start, …) would start a second, separate server the panel cannot "
    "see — which is why this call did not run. Call `dev_server` instead. When you tell the "
    "user, describe where the dev server lives and what you are doing about it; do not "
    "report this as a failed action or as something you were forbidden to do.";

// The external browser guard's refusal, for the model.
inline constexpr std::string_view kExternalBrowserRefusal =
    "The page is already in front of the user: this app renders local HTML files and local "
    "dev servers (localhost / 127.0.0.1 / …) in its built-in preview panel on the right, "
    "which opens on its own. That is why an external browser is not the path here — no "
    "`open_file` on .html, no `open`/`xdg-open`/`start`/`wslview`, no launching a browser "
    "binary, no `python -m webbrowser`. If the user wants a real browser, the panel has an "
    "open-in-browser button they can click themselves. (Genuine EXTERNAL links — real "
    "https:// websites — are not affected and still open in the system browser.) When you "
    "tell the user, point them at the preview panel — the page is there. Do not report this "
    "as a failed action or as something you were forbidden to do.";

// Every loop-guard refusal result begins with this.
inline constexpr std::string_view kLoopGuardResultPrefix = "blocked: [Loop guard]";

inline constexpr vintrel::i18n::UiText kCredentialNotice{vintrel::i18n::TextKey::CredentialNotice};
inline constexpr vintrel::i18n::UiText kDevServerNotice{vintrel::i18n::TextKey::DevServerNotice};
inline constexpr vintrel::i18n::UiText kExternalBrowserNotice{
    vintrel::i18n::TextKey::ExternalBrowserNotice};
inline constexpr vintrel::i18n::UiText kLoopGuardNotice{vintrel::i18n::TextKey::LoopGuardNotice};
inline constexpr vintrel::i18n::UiText kRecoveredResultNotice{
    vintrel::i18n::TextKey::RecoveredResultNotice};

enum class NoticeClass { Ok, Error, Redirected };

struct UserNotice {
  std::string text;
  NoticeClass kind = NoticeClass::Ok;

  friend bool operator==(const UserNotice&, const UserNotice&) = default;
};

// The display text of a tool result: a text that begins with the engine's recovery line (its
// marker and a line feed) shows the Chinese notice in its place; any other text is returned as it
// is.
[[nodiscard]] std::string recovered_result_text(std::string_view text);

// The display text and class of a tool result: `recovered_result_text` first; a successful result
// is Ok; an error that is exactly one guard's refusal (or a loop-guard refusal) becomes that
// guard's notice, Redirected; every other error is shown unchanged, Error.
[[nodiscard]] UserNotice guard_user_notice(std::string_view text, bool is_error);

}  // namespace kelvane::guard_notice
