/*
 * Rewrites a raw tool result into the text and class the user sees. The recovery line is swapped
 * first, so the refusal checks run on the text that results, and an error that matches none of
 * them is passed on unchanged.
 */
#include "app/session_display/guard_notice.h"

#include <array>
#include <utility>

#include "engine/kernel/agent/tool_call.h"

namespace kelvane::guard_notice {
namespace {

constexpr std::string_view kBlockedPrefix = "blocked: ";

constexpr std::array<std::pair<std::string_view, vintrel::i18n::UiText>, 3> kRedirectedRefusals = {{
    {kCredentialGuardRefusal, kCredentialNotice},
    {kDevServerGuardRefusal, kDevServerNotice},
    {kExternalBrowserRefusal, kExternalBrowserNotice},
}};

}  // namespace

std::string recovered_result_text(std::string_view text) {
  const std::string_view marker = vintrel::kernel::kConfirmedResultReused;
  // The strict size check keeps the index in range; the marker alone, without a line feed, is left
  // as it is.
  if (text.size() > marker.size() && text.starts_with(marker) && text[marker.size()] == '\n') {
    std::string shown(kRecoveredResultNotice);
    shown.append(text.substr(marker.size() + 1));
    return shown;
  }
  return std::string(text);
}

UserNotice guard_user_notice(std::string_view text, bool is_error) {
  std::string shown = recovered_result_text(text);
  if (!is_error) return {std::move(shown), NoticeClass::Ok};
  const std::string_view view(shown);
  if (view.starts_with(kBlockedPrefix)) {
    const std::string_view reason = view.substr(kBlockedPrefix.size());
    for (const auto& [refusal, notice] : kRedirectedRefusals) {
      // The whole remainder must match, so one extra character makes the result a plain Error.
      if (reason == refusal) return {std::string(notice), NoticeClass::Redirected};
    }
  }
  if (view.starts_with(kLoopGuardResultPrefix)) {
    return {std::string(kLoopGuardNotice), NoticeClass::Redirected};
  }
  return {std::move(shown), NoticeClass::Error};
}

}  // namespace kelvane::guard_notice
