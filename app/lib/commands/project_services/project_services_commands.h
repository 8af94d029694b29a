// The project services' commands of the composer: `prepare_attachment` turns a chosen file or
// folder into an attachment, `stage_dropped_attachment` stages a file dropped into the window
// (its bytes as the call's raw body, its name in the "x-kelvane-file-name" header), and
// `fetch_avatar` answers an avatar image as a `data:` URL.
//
// The two attachment commands do their file work as one job of the shared blocking pool; a job
// that fails itself answers "处理附件失败：{}" or "暂存附件失败：{}". The avatar fetch runs on the
// command's own worker.
//
//   ipc::HandlerRegistry handlers;
//   project_services::register_project_services_commands(handlers);
#pragma once

#include "app/lib/ipc/handler_registry.h"

namespace kelvane::project_services {

void register_project_services_commands(ipc::HandlerRegistry& handlers);

}  // namespace kelvane::project_services
