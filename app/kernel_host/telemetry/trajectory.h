// TrajectoryHook: the lifecycle hook that writes one `turn_telemetry` row per agent turn, and the
// driver's back-fill of the error and retry columns of that row.
//
// The agent assembly gives every agent one hook. `turn_start` notes when the turn began and how
// many messages the conversation held; `turn_complete` counts the turn's tokens, tool calls,
// images and todo items and writes the row. The row is then found again by its turn id:
//
//   builder = std::move(builder).hook(std::make_shared<TrajectoryHook>(TrajectoryFacts{
//       .session_id = id, .model = "glm-4.6", .provider = std::string("sorbel")}));
//   ...  // the turn ends in a provider error
//   if (auto turn = telemetry::last_recorded_turn(id)) {
//     telemetry::attach_turn_error(id, *turn, detail, 502, std::string("bad_gateway"),
//                                  std::string("server"));
//   }
//
// Like every recorder it never fails the turn: what goes wrong is one "[telemetry] ..." line on
// standard error and the row is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/clock.h"
#include "engine/kernel/hook.h"
#include "engine/toolkit/json_fwd.h"

namespace kelvane::telemetry {

// Input tokens above which a turn that read less than half of them from the cache is reported to
// the front end as "agent-cache-miss-spike".
inline constexpr std::uint64_t kCacheMissSpikeMinInputTokens = 50000;

// The id of the session's latest model request, filled by the request signer of the hosted model
// service and read at turn end for `sb_request_id`. Shared between the two.
struct RequestIdSlot {
  std::mutex mutex;
  std::optional<std::string> id;
};

// The session's front-end emitter: one named event with its payload (the emitter adds the
// envelope). Fire and forget.
using SessionEventEmitter =
    std::function<void(std::string_view name, const vintrel::json::Json& payload)>;

// What the assembly fixes about the session when it creates the hook.
struct TrajectoryFacts {
  std::string session_id{};
  std::string model{};
  std::optional<std::string> provider{};
  std::optional<std::string> provider_host{};
  std::optional<std::string> sorbel_plan{};
  std::optional<std::string> account_id{};
  std::shared_ptr<RequestIdSlot> request_id_slot{};  // null when the session has none
  SessionEventEmitter emitter{};                     // empty when the session has none
  bool is_project = false;
};

// When a turn started: wall-clock ms, the conversation's message count and the monotonic instant,
// all taken at the same moment.
struct TurnStart {
  std::int64_t started_at = 0;
  std::size_t message_count = 0;
  vintrel::TimePoint instant{};
};

// The `stop_reason` text of a turn row (before the "OutputExhausted" refinement of `Stopped`).
[[nodiscard]] std::string_view stop_reason_text(vintrel::kernel::StopReason reason);

class TrajectoryHook final : public vintrel::kernel::LifecycleHooks {
 public:
  explicit TrajectoryHook(TrajectoryFacts facts,
                          const vintrel::Clock& clock = vintrel::Clock::real());

  void turn_start(vintrel::kernel::Conversation& conversation) override;
  void turn_complete(const vintrel::kernel::Conversation& conversation,
                     vintrel::kernel::StopReason reason,
                     const vintrel::kernel::RoundContext& round) override;

 private:
  TrajectoryFacts facts_;
  const vintrel::Clock* clock_;
  std::mutex start_mutex_;
  std::optional<TurnStart> start_;
};

// The turn id of the newest turn row this process wrote for the session; none when it wrote none
// or the last write failed. Does not read the database.
[[nodiscard]] std::optional<std::uint64_t> last_recorded_turn(std::string_view session_id);

// Fills the error columns of the session's turn row (the detail clipped to 500 characters), and
// turns its stop reason into "StreamInterrupted" for the code "stream_ended_without_finish". A
// missing row changes nothing.
void attach_turn_error(std::string_view session_id, std::uint64_t turn_id,
                       std::string_view error_detail, std::optional<std::uint16_t> http_status,
                       const std::optional<std::string>& error_code,
                       const std::optional<std::string>& error_category);

// Fills `retry_count` and `retry_wasted_ms` of the session's turn row.
void attach_turn_retries(std::string_view session_id, std::uint64_t turn_id,
                         std::uint32_t retry_count, std::uint64_t retry_wasted_ms);

}  // namespace kelvane::telemetry
