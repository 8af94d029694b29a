#include "app/lib/commands/devserver/dev_commands.h"

#include <string>

#include "app/devserver/dev_server.h"
#include "app/lib/ipc/command_dispatcher.h"
#include "engine/toolkit/json.h"

namespace kelvane::dev_commands {
namespace {

using ipc::Call;
using ipc::Outcome;
using vintrel::json::Json;

vintrel::Result<devserver::DevServer*, std::string> manager_of(const Call& call) {
  auto* dev = dynamic_cast<devserver::DevServer*>(call.dev);
  if (dev == nullptr) return vintrel::Err(ipc::not_managed_text("dev", call.spec.name));
  return dev;
}

Outcome dev_status(Call& call) {
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  return devserver::to_json(dev->status(call.args.get<std::string>("sessionId")));
}

Outcome dev_stop(Call& call) {
  VINTREL_TRY(devserver::DevServer * dev, manager_of(call));
  dev->stop(call.args.get<std::string>("sessionId"));
  return Json(nullptr);
}

}  // namespace

void register_dev_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("dev_status", dev_status);
  (void)handlers.add("dev_stop", dev_stop);
}

}  // namespace kelvane::dev_commands
