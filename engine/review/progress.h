// ReviewProgressHook: turns a review agent's requests and replies into short progress lines for
// whoever runs the review.
//
// Before each request the line says "thinking"; after a reply with tool calls it names the first
// call (with the file, path, pattern or symbol it is about) and counts the findings reported so
// far. Every line starts with the record separator U+001E, which marks it as review progress:
//
//   "\x1e" "review [api] · 2 findings · read_file · src/main.rs"
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.h"
#include "engine/kernel/tool_context.h"

namespace vintrel::review {

// The record separator that starts every progress line.
inline constexpr std::string_view kProgressMarker = "\x1e";

// What the first of `calls` is doing: "reporting finding", the tool's name, or the name, " · "
// and the first line of its file, path, pattern or symbol argument (at most 100 characters).
// Empty without calls.
[[nodiscard]] std::string tool_activity(const std::vector<kernel::ToolCall>& calls);

// The marker, then "review" (or "review [{label}]"), the findings count when not 0 and the
// activity when not empty, joined by " · ".
[[nodiscard]] std::string progress_line(const std::optional<std::string>& label,
                                        std::uint32_t findings, std::string_view activity);

class ReviewProgressHook final : public kernel::LifecycleHooks {
 public:
  ReviewProgressHook(kernel::ProgressSink sink, std::optional<std::string> label)
      : sink_(std::move(sink)), label_(std::move(label)) {}

  void pre_request(std::vector<kernel::Message>& outgoing,
                   const kernel::RoundContext& round) override;
  void on_model_response(kernel::Message& reply) override;

  // The `report_finding` calls the model has made so far, accepted or not.
  [[nodiscard]] std::uint32_t findings_reported() const { return findings_reported_.load(); }

 private:
  kernel::ProgressSink sink_;
  std::optional<std::string> label_;
  std::atomic<std::uint32_t> findings_reported_{0};
};

}  // namespace vintrel::review
