// WebSearchHintTool: the engine's web search as the host registers it, one per session.
//
// After Exa answers a search with HTTP 429 the tool sends nothing to Exa for a minute and answers
// at once with a cool-down text, so a model that retries in a loop does not keep a shared quota
// exhausted; a successful search or any other failure ends the cool-down early. Rate-limit errors
// get a hint that tells the user how to use a key of their own (or, with one configured, that the
// key itself is limited). The key never appears in a result: the inner tool masks it in every
// text it returns, and the texts added here do not contain it.
//
//   WebSearchHintTool tool(desktop_config::web_search_api_key(), /*configured=*/true);
//   tool.execute(R"({"query":"libcurl multi"})", context);
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/web/web_search.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/tool.h"

namespace kelvane::host_tools {

inline constexpr std::chrono::seconds kRateLimitCooldown{60};

// The inner tool's error texts for a rate-limited request contain this.
inline constexpr std::string_view kExaRateLimitMarker = "Exa web search: HTTP 429";
inline constexpr std::string_view kExaKeyDashboardUrl = "https://dashboard.exa.ai/api-keys";

// "{marker} 冷却中 ..." with the seconds left shown to the user.
[[nodiscard]] std::string cooldown_text(long long seconds_left);
// The hint appended to a rate-limit error, for a configured key or the free shared quota.
[[nodiscard]] std::string rate_limit_hint(bool configured);

class WebSearchHintTool final : public vintrel::kernel::Tool {
 public:
  // `configured`: the key came from the user's settings or `EXA_API_KEY`. The options' clock
  // also measures the cool-down.
  WebSearchHintTool(std::optional<std::string> api_key, bool configured,
                    vintrel::tools::WebSearchOptions options = {});

  std::string name() const override;
  std::string description() const override;
  vintrel::json::Json parameters_schema() const override;
  std::string always_grant_scope(std::string_view arguments) const override;
  vintrel::kernel::ToolResult execute(std::string_view arguments,
                                      const vintrel::kernel::ToolContext& context) override;

 private:
  vintrel::tools::WebSearchTool inner_;
  bool configured_;
  const vintrel::Clock* clock_;
  // Held only to copy or replace the instant, never across a search.
  std::mutex mutex_;
  std::optional<vintrel::TimePoint> last_rate_limit_;
};

}  // namespace kelvane::host_tools
