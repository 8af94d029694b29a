// The reduced copy of the session database that the diagnostics bundle carries.
//
// The live database is opened read-only (never created) and copied whole by "VACUUM INTO"; in
// the copy the full-text index and every trigger go, image data inside stored conversations and
// display sidecars becomes "<stripped N bytes>", tokens in every text of every table are scrubbed
// (`scrub_text`: the conversations, and what a crash leaves, such as the running turn's text and
// the in-flight prompt), a virtual table goes and a table without row ids is emptied, the copy is
// compacted and, when it is still larger than the budget, loses every session row. The live
// database is never changed; a failed snapshot leaves no copy.
//
//   VINTREL_TRY(DbRedaction done, snapshot_db::snapshot_inner(live, temp / "kelvane.db", budget));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::diagnostics {

// What the snapshot removed from its copy.
struct DbRedaction {
  std::uint64_t images_stripped = 0;
  std::uint64_t images_bytes_stripped = 0;
  bool fts_dropped = false;
  bool sessions_dropped_for_size = false;
};

}  // namespace kelvane::diagnostics

namespace kelvane::diagnostics::snapshot_db {

// Replaces the "data" text of every object in an "images" array by the note, at any depth (the
// elements are not searched further), and scrubs every other text of the value.
void strip_image_data(vintrel::json::Json& value, DbRedaction& counters);

// `strip_image_data` on `text` parsed as JSON, written back compactly; a text that is not JSON
// comes back unchanged.
[[nodiscard]] std::string strip_images_in_json(std::string_view text, DbRedaction& counters);

// The copy of `source` at `copy`, made and reduced as the file comment says, or the error text.
[[nodiscard]] vintrel::Result<DbRedaction, std::string>
snapshot_inner(const std::filesystem::path& source, const std::filesystem::path& copy,
               std::uint64_t budget_bytes);

}  // namespace kelvane::diagnostics::snapshot_db
