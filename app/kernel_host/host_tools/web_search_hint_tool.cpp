/*
 * Wraps the engine's web search tool and holds searches back for a while after one was rate
 * limited. A limited result is recognised by a marker in its error text; its time is remembered
 * under a mutex, and until the cooldown has passed `execute` answers by itself without calling the
 * inner tool. Both the limited result and the cooldown answer end with a hint chosen by whether
 * the user has configured a key.
 */
#include "app/kernel_host/host_tools/web_search_hint_tool.h"

#include <utility>

#include "engine/kernel/json.h"

namespace kelvane::host_tools {
namespace {

using vintrel::kernel::ToolResult;

constexpr std::string_view kCooldownMiddle = " 冷却中 —— 上一次搜索已撞到 Exa 限流,约 ";
constexpr std::string_view kCooldownEnd = " 秒内不再向 Exa 发起请求（本次未发起请求）。";

constexpr std::string_view kSharedQuotaHintStart =
    "\n\n当前使用 Exa 的免费共享额度,已被限流。额度类失败重复调用 web_search 不会成功;可在 "
    "设置 › 搜索 填入你自己的 Exa API Key(";
constexpr std::string_view kSharedQuotaHintEnd = "),新开会话后生效。";
constexpr std::string_view kConfiguredKeyHint =
    "\n\n你配置的 Exa API Key 触发了限流。额度类失败重复调用 web_search 不会成功;请稍后再试,"
    "或在 设置 › 搜索 检查该 Key 的额度。";

// Both tests are needed: a successful search may return a page that contains the marker text.
bool is_rate_limited(const ToolResult& result) {
  return result.is_error && result.output.find(kExaRateLimitMarker) != std::string::npos;
}

}  // namespace

std::string cooldown_text(long long seconds_left) {
  return std::string(kExaRateLimitMarker) + std::string(kCooldownMiddle) +
         std::to_string(seconds_left) + std::string(kCooldownEnd);
}

std::string rate_limit_hint(bool configured) {
  if (configured) return std::string(kConfiguredKeyHint);
  return std::string(kSharedQuotaHintStart) + std::string(kExaKeyDashboardUrl) +
         std::string(kSharedQuotaHintEnd);
}

// `clock_` is taken from the same options as the inner tool. `execute` uses it without a check, so
// `options.clock` must be set.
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
    // The lock covers only the copy, not the search below, so parallel calls do not wait for each
    // other's requests.
    std::lock_guard lock(mutex_);
    last = last_rate_limit_;
  }
  if (last && now - *last < kRateLimitCooldown) {
    const auto left = kRateLimitCooldown - (now - *last);
    // The cast drops the fraction, so 1 is added: 12.4 seconds left is shown as 13, and the last
    // half second as 1 rather than 0.
    const long long shown = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
    // This answer does not touch `last_rate_limit_`, so repeated calls during the cooldown do not
    // prolong it.
    return ToolResult{.output = cooldown_text(shown) + rate_limit_hint(configured_),
                      .is_error = true};
  }

  ToolResult result = inner_.execute(arguments, context);
  const bool limited = is_rate_limited(result);
  {
    std::lock_guard lock(mutex_);
    if (limited) {
      // Read again after the search, so the cooldown runs from when the limit was reported and not
      // from when the request began.
      last_rate_limit_ = clock_->now();
    } else {
      // Any result that is not rate limited ends the cooldown, other errors included. With
      // parallel searches the one that finishes last decides.
      last_rate_limit_.reset();
    }
  }
  if (limited) result.output += rate_limit_hint(configured_);
  return result;
}

}  // namespace kelvane::host_tools
