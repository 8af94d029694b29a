/*
 * Translates between the skills commands and the `skills_config` operations: arguments become
 * paths, scopes and flags, and results become JSON or an error text. `scope_of`, `working_dir_of`
 * and `source_path_of` read the arguments, while `done` and `info` shape the answers. A handler
 * that needs a scope settles it before its operation starts, so a bad one changes nothing. No
 * state is kept between calls.
 */
#include "app/lib/commands/skills/skills_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/lib/ipc/arguments.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "app/platform/app_handle.h"
#include "app/skills_config/skills_config.h"
#include "engine/toolkit/json.h"

namespace kelvane::skills_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using skills_config::SkillScope;
using vintrel::json::Json;

// The folder is optional: an absent argument becomes none, and what an operation does without a
// project is left to `skills_config`.
std::optional<stdfs::path> working_dir_of(const Call& call) {
  const std::string* dir = call.args.find<std::string>("workingDir");
  if (dir == nullptr) return std::nullopt;
  return stdfs::path(*dir);
}

// Reads the raw JSON value so that the error can quote it. The number 3 skips the parser and the
// text "foo" fails in it, yet both end in the same message, as 3 and as "foo" with its quotes. The
// names listed there must be kept in step with `parse_scope`.
vintrel::Result<SkillScope, std::string> scope_of(const Call& call) {
  const Json& value = call.args.get<Json>("scope");
  std::optional<SkillScope> scope;
  if (value.is_string()) scope = skills_config::parse_scope(value.get<std::string>());
  if (!scope) {
    return vintrel::Err(ipc::invalid_args_text(call.spec.name, "scope",
                                               "unknown variant " + value.dump() +
                                                   ", expected one of `global`, `project`, "
                                                   "`external`, `plugin`"));
  }
  return *scope;
}

stdfs::path source_path_of(const Call& call) {
  return stdfs::path(call.args.get<std::string>("sourcePath"));
}

// For operations with nothing to report: null tells the page that it worked, and an error text
// passes through unchanged.
Outcome done(vintrel::Result<void, std::string> result) {
  if (!result) return vintrel::Err(std::move(result).error());
  return Json(nullptr);
}

// For operations that answer with one skill, so that creating, inspecting and importing give the
// page the same shape.
Outcome info(vintrel::Result<skills_config::SkillInfo, std::string> result) {
  if (!result) return vintrel::Err(std::move(result).error());
  return skills_config::to_json(*result);
}

Outcome skills_overview(Call& call) {
  // There is no error branch: the overview comes back as a plain value and is turned into JSON
  // directly.
  return skills_config::to_json(skills_config::overview_with(working_dir_of(call)));
}

Outcome skills_open_dir(Call& call) {
  // The scope and the platform handle come first because `open_dir` creates the folder; if either
  // is missing, no folder is left behind.
  VINTREL_TRY(const SkillScope scope, scope_of(call));
  VINTREL_TRY(platform::PlatformHandle * handle, platform::platform_handle_of(call));
  VINTREL_TRY(const stdfs::path folder, skills_config::open_dir(scope, working_dir_of(call)));
  // Opening comes after the folder exists, so a failure here leaves it in place and reports only
  // that it could not be shown.
  if (auto opened = handle->platform().open_path(folder.string()); !opened) {
    return vintrel::Err("打开目录失败：" + opened.error());
  }
  return Json(nullptr);
}

Outcome skills_open_file(Call& call) {
  return done(skills_config::open_file(source_path_of(call)));
}

Outcome skills_create(Call& call) {
  VINTREL_TRY(const SkillScope scope, scope_of(call));
  return info(
      skills_config::create(scope, call.args.get<std::string>("name"), working_dir_of(call)));
}

// The skill is picked by its path and not by name and scope, so two skills of the same name cannot
// be mixed up.
Outcome skills_delete(Call& call) {
  return done(skills_config::delete_skill(source_path_of(call), working_dir_of(call)));
}

// The switch goes by name alone, without scope, path or folder, unlike the deletion above.
Outcome skills_set_enabled(Call& call) {
  return done(skills_config::set_enabled(call.args.get<std::string>("name"),
                                         call.args.get<bool>("enabled")));
}

Outcome skills_inspect(Call& call) {
  return info(skills_config::inspect(source_path_of(call)));
}

Outcome skills_discoverable(Call&) {
  return skills_config::to_json(skills_config::discoverable_grouped_with());
}

Outcome skills_import(Call& call) {
  // The scope is checked before the import begins, so an unknown one is refused before anything is
  // brought in.
  VINTREL_TRY(const SkillScope scope, scope_of(call));
  return info(skills_config::import_skill(scope, source_path_of(call), working_dir_of(call)));
}

}  // namespace

// Each name has to match what the page calls. The handlers are plain functions, so they can be
// registered in any order.
void register_skills_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("skills_overview", skills_overview);
  (void)handlers.add("skills_open_dir", skills_open_dir);
  (void)handlers.add("skills_open_file", skills_open_file);
  (void)handlers.add("skills_create", skills_create);
  (void)handlers.add("skills_delete", skills_delete);
  (void)handlers.add("skills_set_enabled", skills_set_enabled);
  (void)handlers.add("skills_inspect", skills_inspect);
  (void)handlers.add("skills_discoverable", skills_discoverable);
  (void)handlers.add("skills_import", skills_import);
}

}  // namespace kelvane::skills_commands
