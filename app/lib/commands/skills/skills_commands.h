// The skills commands of the settings screen: `skills_overview`, `skills_open_dir`,
// `skills_open_file`, `skills_create`, `skills_delete`, `skills_set_enabled`, `skills_inspect`,
// `skills_discoverable` and `skills_import`, each the body of one `skills_config` operation.
//
// `skills_open_dir` creates the folder and hands it to the platform's opener (the application
// handle of the call).
//
//   ipc::HandlerRegistry handlers;
//   skills_commands::register_skills_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::skills_commands {

void register_skills_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::skills_commands
