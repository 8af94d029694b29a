#include "engine/review/progress.h"

#include <algorithm>
#include <array>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

constexpr std::string_view kReportFinding = "report_finding";
constexpr std::string_view kSeparator = " · ";
constexpr std::size_t kMaxDetailChars = 100;
constexpr std::array<std::string_view, 4> kDetailKeys = {"file_path", "path", "pattern", "symbol"};

// The detail of a call's arguments: the first line of its first string among `kDetailKeys`.
std::string call_detail(std::string_view arguments) {
  const json::Json parsed = json::parse_or_discarded(arguments);
  if (!parsed.is_object()) return {};
  // Keys are tried in table order, so "file_path" wins over "path" when a call has both; a value
  // that is not a string passes the turn to the next key.
  for (const std::string_view key : kDetailKeys) {
    const auto found = parsed.find(key);
    if (found == parsed.end() || !found->is_string()) continue;
    std::string_view value = found->get_ref<const std::string&>();
    value = value.substr(0, value.find('\n'));
    if (value.ends_with('\r')) value.remove_suffix(1);
    // The view points into the local `parsed`, so the result must be a copy. A blank value ends
    // the search too and gives no detail.
    return std::string(utf8::take_chars(utf8::trim(value), kMaxDetailChars));
  }
  return {};
}

}  // namespace

std::string tool_activity(const std::vector<kernel::ToolCall>& calls) {
  if (calls.empty()) return {};
  const kernel::ToolCall& first = calls.front();
  // Tested before the arguments are parsed, as a finding gets a fixed text without detail.
  if (first.name == kReportFinding) return "reporting finding";
  const std::string detail = call_detail(first.arguments);
  if (detail.empty()) return first.name;
  return first.name + std::string(kSeparator) + detail;
}

std::string progress_line(const std::optional<std::string>& label, std::uint32_t findings,
                          std::string_view activity) {
  std::string line(kProgressMarker);
  // A label that is present but empty counts as no label, which avoids "review []".
  line += label && !label->empty() ? "review [" + *label + "]" : std::string("review");
  if (findings != 0) {
    line += kSeparator;
    line += std::to_string(findings) + (findings == 1 ? " finding" : " findings");
  }
  if (!activity.empty()) {
    line += kSeparator;
    line += activity;
  }
  return line;
}

void ReviewProgressHook::pre_request(std::vector<kernel::Message>& /*outgoing*/,
                                     const kernel::RoundContext& /*round*/) {
  sink_.emit(progress_line(label_, findings_reported_.load(), "thinking"));
}

void ReviewProgressHook::on_model_response(kernel::Message& reply) {
  if (reply.tool_calls.empty()) return;
  const auto reported = static_cast<std::uint32_t>(
      std::count_if(reply.tool_calls.begin(), reply.tool_calls.end(),
                    [](const kernel::ToolCall& call) { return call.name == kReportFinding; }));
  // `fetch_add` returns the count before the addition, so this reply's calls are added again: 2
  // earlier and 1 now give 3.
  const std::uint32_t total = findings_reported_.fetch_add(reported) + reported;
  sink_.emit(progress_line(label_, total, tool_activity(reply.tool_calls)));
}

}  // namespace vintrel::review
