// The command hooks screen: `hooks_overview` lists every hook a session of the folder would run
// (the global file's, the project file's and the enabled plugins'), with the project file's text
// and whether it is trusted, and what kept a file's hooks from loading (a file that cannot be read
// or parsed, an unknown event); `hooks_trust_project` trusts the project file as the page showed
// it, `hooks_trust_project_plugins` the project's plugin state (its state files and the manifests
// of the plugins they record), whose plugins load only once it is trusted.
//
// A project's `.hooks.json` comes with its repository, so its hooks run only once the user has
// read and trusted it. The trust is recorded for the text the page sent back (the one shown), and
// is refused when the file no longer reads so: trust never covers a text the user has not seen.
//
//   ipc::HandlerRegistry handlers;
//   hooks_commands::register_hooks_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::hooks_commands {

void register_hooks_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::hooks_commands
