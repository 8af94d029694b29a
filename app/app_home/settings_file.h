// One settings file of the application data folder, read whole and replaced whole: the one writer
// of every file there that holds a credential (sorbel.json, providers.json, debug.json, and the
// account's auth.json) and of the settings beside them.
//
// The new content goes to a fresh temporary file created 0600 with O_EXCL, is flushed and renamed
// over the file (`fs::atomic_replace`), and the folder is left 0700. A file that exists but that
// its reader cannot use (it cannot be read, is not UTF-8, does not parse, or holds a value of the
// wrong type) is moved aside to its ".corrupt" name before new content replaces it,
// so what the user had is never lost without a trace; an earlier ".corrupt" copy is replaced.
// The new content reaches the file through `fs::atomic_replace`, so a reader sees the old file or
// the new one, never a part of either.
//
//   const std::optional<std::string> text = settings_file::read_text(file);
//   auto saved = settings_file::replace(file, text, [](std::string_view old) { return parses(old);
//   });
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::settings_file {

inline constexpr std::string_view kCorruptSuffix = ".corrupt";
inline constexpr std::uint32_t kFileMode = 0600;
inline constexpr std::filesystem::perms kFolderPerms = std::filesystem::perms::owner_all;

// What a settings screen is shown in place of a stored secret: eight U+2022. A form that sends
// this text back means the secret is left as it is; the readers of such forms keep the stored
// value.
inline constexpr std::string_view kMaskedValue = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The file's bytes; none when it is missing or cannot be read.
[[nodiscard]] std::optional<std::string> read_text(const std::filesystem::path& file);

// `file` with ".corrupt" appended to its name.
[[nodiscard]] std::filesystem::path corrupt_path(const std::filesystem::path& file);

// Writes `text` as the whole of `file` (mode 0600; its folders made when missing, the folder it is
// in left 0700). When `file` exists and cannot be read, or `readable` refuses its current bytes
// (or they are not UTF-8), it is first moved to `corrupt_path(file)`. Fails with the operating
// system's error text.
[[nodiscard]] vintrel::Result<void, std::string>
replace(const std::filesystem::path& file, std::string_view text,
        const std::function<bool(std::string_view)>& readable);

}  // namespace kelvane::settings_file
