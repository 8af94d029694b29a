// The read-modify-write of one session row that rename, the anchor change and the settings
// operations share: in one immediate transaction, read the row and decode its body, let the
// operation change both, and store them with the search text.
//
// A body that was decoded cleanly is written back (its `updated_at` now, its name and message
// count copied into the row). One that was not is kept byte for byte, and so is its search text:
// rebuilding the text from the little that could be read would make the rest of the conversation
// unfindable although it is still stored. Only a changed name is carried into the kept text.
//
//   VINTREL_TRY_VOID(run_write_cycle(db_path, clock, id, [&](SessionRow& row, BodyDecode& read) {
//     row.expert = expert;
//     return Result<void, AppError>{};
//   }));
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/errors/app_error.h"
#include "app/session_store/body_decode.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

using CycleChange = std::function<vintrel::Result<void, errors::AppError>(
    session_store::SessionRow&, session_store::BodyDecode&)>;

[[nodiscard]] errors::AppError database_error(const sqlite::Error& error);

// True when the body holds a goal whose status is "active", even if other parts of the goal
// record do not read: a guard that let a half-read active goal pass would fail open.
[[nodiscard]] bool body_goal_is_active(const session_store::BodyDecode& read);

// Runs the cycle; the change's error, or any store error, ends it with nothing committed.
[[nodiscard]] vintrel::Result<void, errors::AppError>
run_write_cycle(const std::filesystem::path& db_path, const vintrel::Clock& clock,
                std::string_view session_id, const CycleChange& change);

// The kept search text of a row whose name changed from `old_name` to `new_name`: the leading name
// replaced when the text begins with it, else the text unchanged.
[[nodiscard]] std::string renamed_search_text(std::string_view text, std::string_view old_name,
                                              std::string_view new_name);

}  // namespace kelvane::sessions
