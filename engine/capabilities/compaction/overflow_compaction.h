// OverflowCompaction: the strategy a desktop session runs with. It stubs, truncates or replaces
// an old stretch of the conversation with a model-written anchored summary, depending on why the
// kernel asks.
//
// - Automatic: a summary when the context is at least 78% full and dropping the old stretch
//   would bring it under that; otherwise the embedded stub strategy's plan.
// - Manual: a summary of everything above the floor except the recent part, focused on the
//   user's instructions.
// - Overflow (the service refused a request as too long): attempt 0 stubs every large tool
//   output, attempt 1 truncates every long text, attempt 2 and later summarise the old stretch.
//
// A summary request has 180 seconds (on the strategy's clock). When it takes longer, or the model
// gives back nothing, an automatic or manual compaction falls back to the stub plan; an overflow
// drops the stretch regardless, because the request cannot be sent as it is.
//
//   StubCompaction stubs;
//   stubs.preserve_reads = true;
//   auto strategy = std::make_shared<OverflowCompaction>(
//       OverflowCompaction(stubs, session_provider).with_token_counter(tokenizer_counter));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/capabilities/compaction/stub_compaction.h"
#include "engine/capabilities/compaction/token_counter.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/compaction.h"
#include "engine/kernel/provider.h"

namespace vintrel::compaction {

inline constexpr std::chrono::seconds kSummaryTimeLimit{180};
inline constexpr std::uint32_t kSummaryMaxOutputTokens = 16000;
// A summary is worth asking for only when it brings the context under this share of the window.
inline constexpr std::uint32_t kSummaryPressurePercent = 78;
inline constexpr float kSummaryPressure = 0.78f;
// Overflow attempt 0 stubs tool outputs longer than this.
inline constexpr std::size_t kAggressiveStubMinBytes = 160;
// Overflow attempt 1 cuts texts to twice the window in characters, but never below this.
inline constexpr std::size_t kMinTruncateChars = 8000;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated: showing ";

// Left after the stub fallback of a summary that took too long.
inline constexpr i18n::UiText kSummaryTimeoutNotice{i18n::TextKey::CompactSummaryTimeout};

using Rewrites = std::vector<std::pair<std::size_t, std::string>>;

// Whether dropping the stretch between the floor and the recent part would bring the context
// under 78% of the window, projecting the used tokens by the share of text bytes that stays.
// Yes without figures to project from (no window or no used tokens).
[[nodiscard]] bool summary_relieves_pressure(const kernel::CompactionInput& input,
                                             const TokenCounter* counter);

class OverflowCompaction final : public kernel::CompactionStrategy {
 public:
  // `provider` writes the summaries (none: no summaries); `clock` times them and must outlive
  // the strategy.
  OverflowCompaction(StubCompaction stubs, std::shared_ptr<kernel::LlmProvider> provider,
                     const Clock& clock = Clock::real());

  // The strategy with `counter` for its own boundaries and its stubs' alike.
  [[nodiscard]] OverflowCompaction with_token_counter(SharedTokenCounter counter) &&;

  kernel::CompactionPlan plan(const kernel::CompactionInput& input) override;
  bool will_summarize(const kernel::CompactionInput& input) const override;

  // Stubs for the tool outputs from `from` on that are longer than 160 bytes, except read_file
  // outputs at or after `keep_reads_from` and outputs no longer than their stub.
  [[nodiscard]] static Rewrites aggressive_stub_rewrites(std::span<const kernel::Message> messages,
                                                         std::size_t from,
                                                         std::size_t keep_reads_from);
  // The texts from `from` on cut to `limit` characters with a note of what was cut; a text cut
  // before, and one that the note would make no shorter, is left alone.
  [[nodiscard]] static Rewrites truncate_rewrites(std::span<const kernel::Message> messages,
                                                  std::size_t from, std::size_t limit);

  // Asks the model for the anchor text that summarises `span`, updating the newest anchor in it.
  // The anchor is capped at 64 KiB and always comes out smaller than `span` (by
  // `kernel::message_size`), so a summary never grows what it replaces. Nothing without a
  // provider, when `span` is too small for any anchor, when the request cannot be opened, when
  // the reply is empty or when `cancel` fires first. Blocks until the reply has ended.
  [[nodiscard]] std::optional<std::string> summarize(std::span<const kernel::Message> span,
                                                     std::optional<std::string_view> instructions,
                                                     const CancellationToken& cancel) const;

 private:
  struct TimedSummary {
    bool timed_out = false;
    std::optional<std::string> anchor;
  };

  // `summarize` under the time limit; a request still running at the limit is cancelled.
  TimedSummary summarize_in_time(std::span<const kernel::Message> span,
                                 std::optional<std::string_view> instructions) const;
  kernel::CompactionPlan summary_route(const kernel::CompactionInput& input,
                                       std::optional<std::string_view> instructions);
  kernel::CompactionPlan overflow_plan(const kernel::CompactionInput& input, std::uint8_t attempt);
  std::size_t keep_boundary(const kernel::CompactionInput& input) const;
  std::size_t keep_boundary_splitting(const kernel::CompactionInput& input) const;

  StubCompaction stubs_;
  std::shared_ptr<kernel::LlmProvider> provider_;
  SharedTokenCounter token_counter_;
  const Clock* clock_;
};

}  // namespace vintrel::compaction
