// Where the rewind stores live: rewind-store / workspace key / session id, below the
// application data directory (never below `VINTREL_HOME`).
//
// The workspace key is 16 lowercase hexadecimal digits of SipHash-1-3 (both keys zero) of the
// canonical workspace path, fed component by component and then the byte count, so that stores an
// earlier run made are found again and spellings of one path that differ only by doubled or
// trailing separators or "." components share a key. The hash is OpenSSL's SipHash MAC with the
// rounds set explicitly (its default is 2-4).
//
// The root and the workspace folders are created owner-only (0700): a store holds copies of the
// user's code.
//
//   VINTREL_TRY(std::filesystem::path folder, rewind_store_dir(root, canonical_workspace));
//   const std::filesystem::path store = folder / session_id;  // after `is_safe_path_id`
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::sessions {

inline constexpr std::string_view kRewindStoreDirName = "rewind-store";
inline constexpr std::size_t kWorkspaceKeyDigits = 16;
// Why a store folder is refused: a link stands where a folder of the store must be.
inline constexpr vintrel::i18n::UiText kStoreDirOutsideRoot{
    vintrel::i18n::TextKey::StoreDirOutsideRoot};

// The bytes the workspace hash is taken over: every non-empty "/"-separated component (a "."
// after a separator left out), then their total length as 8 little-endian bytes.
[[nodiscard]] std::string workspace_hash_input(std::string_view path);

// `kWorkspaceKeyDigits` lowercase hex digits, zero-padded, of SipHash-1-3 (zero keys) of
// `workspace_hash_input(path)`; none only when OpenSSL has no SipHash (the reason is logged).
[[nodiscard]] std::optional<std::string>
workspace_key(const std::filesystem::path& canonical_workspace);

// `app_home::app_data_dir()` / "rewind-store".
[[nodiscard]] std::filesystem::path rewind_store_root();

// `root` / `workspace_key(workspace)`, created (with `root`) owner-only when missing; the file
// system's error text when it cannot be.
[[nodiscard]] vintrel::Result<std::filesystem::path, std::string>
rewind_store_dir(const std::filesystem::path& root,
                 const std::filesystem::path& canonical_workspace);

// Makes `folder` (and missing parents) and gives `folder` itself mode 0700. A link in its place is
// refused (`kStoreDirOutsideRoot`) and left alone: the store would then live, and later be
// deleted, wherever the link points.
[[nodiscard]] vintrel::Result<void, std::string>
make_private_dir(const std::filesystem::path& folder);

}  // namespace kelvane::sessions
