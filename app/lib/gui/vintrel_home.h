// The isolated engine home: the application data directory prepared for the engine.
//
// The engine keeps its sessions, MCP settings, skills, plugins and logs under `VINTREL_HOME`; the
// desktop host points that at its own application data directory (~/.config/kelvane), so that the
// engine inside the product never shares files with a command-line install of it.
// `prepare_vintrel_home` creates the five folders, closes the folder to other users (0700), links
// ".vintrel/skills" to the home's "skills" folder and sets `VINTREL_HOME`.
//
//   auto home = gui::prepare_vintrel_home();  // start-up step 6 only (process_env.h)
//   if (!home) crash_log::fatal(std::string(gui::kHomeFailure) + ": " + home.error().display());
//
// `vintrel_home_dir` (engine/capabilities/engine_home.h) and `providers_json_path`
// (app/app_home/app_home.h) are the path helpers the rest of the system reads.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::gui {

using errors::AppError;
using vintrel::Result;

// Created in this order, with any missing parents.
inline constexpr std::array<std::string_view, 5> kHomeFolders = {"sessions", "mcps", "skills",
                                                                 "plugins", "logs"};
// The link ".vintrel/skills" inside the home, and its relative target.
inline constexpr std::string_view kSkillsLinkParent = ".vintrel";
inline constexpr std::string_view kSkillsLinkTarget = "../skills";
// The start of the fatal start-up error when the home cannot be prepared.
inline constexpr std::string_view kHomeFailure =
    "failed to initialize isolated Vintrel desktop home";

// Prepares the engine home in the application data directory and returns its absolute path, or
// the I/O error of the first step that failed (folder or link creation; a failed permission change
// is ignored). An existing ".vintrel/skills" that resolves is left as it is, whatever it is; one
// that is a link to nothing (left by an earlier install or a moved home) is replaced by the right
// link. Sets `VINTREL_HOME`: start-up only (app/lib/path_env/process_env.h).
[[nodiscard]] Result<std::filesystem::path, AppError> prepare_vintrel_home();

}  // namespace kelvane::gui
