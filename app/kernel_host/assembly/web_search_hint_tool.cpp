/*
 * Puts a cool-down around the engine's web search and passes its name, description, schema and
 * grant scope through unchanged. The execute method first checks the instant of the last
 * rate-limited answer; inside the cool-down it returns an error built here, otherwise it runs the
 * inner search and updates that instant from the result. The mutex guards the instant alone, so
 * searches may overlap and the last one to finish decides its value.
 */
#include "app/kernel_host/assembly/web_search_hint_tool.h"

#include <utility>

#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"

namespace kelvane::host_tools {
namespace {

using vintrel::kernel::ToolResult;

// Both tests are needed: a successful search whose results merely quote the marker must not start
// a cool-down.
bool is_rate_limited(const ToolResult& result) {
  return result.is_error && result.output.find(kExaRateLimitMarker) != std::string::npos;
}

}  // namespace

std::string cooldown_text(long long seconds_left) {
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::WebSearchCooldown,
                                 {kExaRateLimitMarker, std::to_string(seconds_left)});
}

std::string rate_limit_hint(bool configured) {
  if (configured) {
    return std::string(vintrel::i18n::t(vintrel::i18n::TextKey::WebSearchConfiguredKeyHint));
  }
  return vintrel::i18n::t_format(vintrel::i18n::TextKey::WebSearchSharedQuotaHint,
                                 {kExaKeyDashboardUrl});
}

// The clock is kept as a plain pointer, so it must outlive the tool.
WebSearchHintTool::WebSearchHintTool(std::optional<std::string> api_key, bool configured,
                                     vintrel::tools::WebSearchOptions options)
    : inner_(std::move(api_key), false, options), configured_(configured), clock_(options.clock) {}

std::string WebSearchHintTool::name() const {
  return inner_.name();
}

// The engine tool's own text is the one the host shows the model.
std::string WebSearchHintTool::description() const {
  return inner_.description();
}

vintrel::json::Json WebSearchHintTool::parameters_schema() const {
  return inner_.parameters_schema();
}

std::string WebSearchHintTool::always_grant_scope(std::string_view arguments) const {
  return inner_.always_grant_scope(arguments);
}

ToolResult WebSearchHintTool::execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) {
  const vintrel::TimePoint now = clock_->now();
  std::optional<vintrel::TimePoint> last;
  {
    std::lock_guard lock(mutex_);
    last = last_rate_limit_;
  }
  // The comparison is strict: exactly 60 seconds after the limit the next search goes out.
  if (last && now - *last < kRateLimitCooldown) {
    const auto left = kRateLimitCooldown - (now - *last);
    // The cast drops the fraction and the added second keeps the number above zero: 0.4 s left
    // shows 1, 59.4 s shows 60.
    const long long shown = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
    return ToolResult{.output = cooldown_text(shown) + rate_limit_hint(configured_),
                      .is_error = true};
  }

  ToolResult result = inner_.execute(arguments, context);
  const bool limited = is_rate_limited(result);
  {
    std::lock_guard lock(mutex_);
    if (limited) {
      // Read again because the search took time: the cool-down counts from the answer, not from
      // the call.
      last_rate_limit_ = clock_->now();
    } else {
      last_rate_limit_.reset();
    }
  }
  if (limited) result.output += rate_limit_hint(configured_);
  return result;
}

}  // namespace kelvane::host_tools
