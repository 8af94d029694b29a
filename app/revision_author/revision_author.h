// The revision author: a free text the user sets, stored in "revision-author.txt" in the
// application data directory and handed to every child process the product spawns afterwards as
// `KELVANE_REVISION_AUTHOR`. Nothing in the application reads the variable back.
//
// The value is always trimmed of white space; an absent file and an empty value both mean "no
// author". The variable reaches children through the process-wide environment overlay
// (engine/capabilities/world/env_overlay.h), never through `setenv`: the process environment is
// written only during start-up, while no other thread can read it.
//
//   auto stored = revision_author::save("  Ada Lovelace \n");  // "Ada Lovelace"
//   if (stored) revision_author::apply_to_process_env();       // children see it from now on
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::revision_author {

// The variable children get.
inline constexpr std::string_view kEnvVariable = "KELVANE_REVISION_AUTHOR";

// "revision-author.txt" in the application data directory.
[[nodiscard]] std::filesystem::path path();

// The stored author, trimmed; the empty text when the file is absent, unreadable or not UTF-8.
[[nodiscard]] std::string load();

// A failed save: the operating system's text of the step that failed, unchanged.
struct SaveError {
  std::string message;
  friend bool operator==(const SaveError&, const SaveError&) = default;
};

// Stores `author` trimmed, followed by a line feed, creating the data directory when needed; an
// author that trims to nothing deletes the file. Returns the stored text.
[[nodiscard]] vintrel::Result<std::string, SaveError> save(std::string_view author);

// Loads the author and sets `kEnvVariable` to it for every child spawned from now on, or removes
// the variable from their environment when there is no author. Never fails.
void apply_to_process_env();

}  // namespace kelvane::revision_author
