/*
 * Fills in a review's defaults and turns two environment values into tool-loop thresholds. The
 * stop value is settled first because the warning is judged against it, which keeps every
 * resulting warning at 2 or more and below the stop.
 */
#include "engine/review/config.h"

#include <charconv>
#include <cstdlib>

#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

constexpr std::uint32_t kDefaultStop = 5;
constexpr std::uint32_t kLowestStop = 3;
constexpr std::uint32_t kLowestWarning = 2;

std::optional<std::uint32_t> parse_threshold(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view digits = utf8::trim(*value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // `from_chars` takes no plus sign, so one was removed above; a second sign, as in "++5", is
  // refused.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::uint32_t parsed = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  // The whole text must be read and must fit: "5x" and "4294967296" both give none.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return parsed;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  // The view refers to the environment's own storage, so it should be used before that variable
  // changes.
  return std::string_view(value);
}

}  // namespace

ReviewAgentConfig::ReviewAgentConfig(std::string_view model, std::filesystem::path repo_root,
                                     capabilities::ProductDirs product_dirs)
    : model(model), repo_root(std::move(repo_root)), product_dirs(std::move(product_dirs)),
      tool_loop(default_tool_loop_policy()) {}

std::optional<kernel::ToolLoopPolicy>
resolve_tool_loop_policy(std::optional<std::string_view> warning,
                         std::optional<std::string_view> stop) {
  const std::optional<std::uint32_t> stop_value = parse_threshold(stop);
  // An unset or unreadable value does not equal 0, so it goes on to the default.
  if (stop_value == 0u) return std::nullopt;
  const std::uint32_t stop_at =
      stop_value && *stop_value >= kLowestStop ? *stop_value : kDefaultStop;
  // `stop_at` is at least 3 here, so the subtraction cannot wrap: a stop of 3 gives 2, a stop of 5
  // gives 3.
  const std::uint32_t default_warning = std::min<std::uint32_t>(3, stop_at - 1);
  const std::optional<std::uint32_t> warning_value = parse_threshold(warning);
  // With a stop of 5, a warning of 4 is kept, while 5 or 1 falls back to 3.
  const std::uint32_t warn_at =
      warning_value && *warning_value >= kLowestWarning && *warning_value < stop_at
          ? *warning_value
          : default_warning;
  return kernel::ToolLoopPolicy{warn_at, stop_at};
}

std::optional<kernel::ToolLoopPolicy> default_tool_loop_policy() {
  return resolve_tool_loop_policy(env_text(kToolLoopWarningVariable),
                                  env_text(kToolLoopStopVariable));
}

}  // namespace vintrel::review
