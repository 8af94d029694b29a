// The body of `SessionService::save_kernel_messages_with_display` on a connection whose immediate
// transaction the caller holds, for an operation that must store the conversation together with
// other rows: turn deletion renumbers the rewind ledger in the same transaction, so that a crash
// between the two can never leave ledger points naming turns the body no longer has.
//
//   auto tx = sqlite::Transaction::begin(db);
//   VINTREL_TRY_VOID(save_conversation_in(db, clock, id, working_dir, kept, sidecar_text));
//   ... other statements of the same change ...
//   tx->commit();
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors/app_error.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

// Per-turn times to store in place of the stored ones (for an edit that removes a turn from the
// middle, whose entries must go there and not from the end).
struct TurnTimes {
  std::vector<std::uint64_t> completed;
  std::vector<std::uint64_t> started;
};

// Stores the conversation as `save_kernel_messages_with_display` describes, without beginning or
// committing; the caller holds `session_store::lock_writers` and the transaction. Given `times`,
// they are cut or padded to the turns instead of the stored lists.
[[nodiscard]] vintrel::Result<void, errors::AppError> save_conversation_in(
    sqlite::Connection& db, const vintrel::Clock& clock, std::string_view session_id,
    std::string_view working_dir, std::span<const vintrel::kernel::Message> messages,
    std::optional<std::string> display_text, std::optional<TurnTimes> times = std::nullopt);

}  // namespace kelvane::sessions
