#include "app/devserver/dev_server.h"

#include "engine/toolkit/json.h"

namespace kelvane::devserver {
namespace {

using vintrel::json::Json;

Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view dev_status_text(DevStatus status) {
  switch (status) {
  case DevStatus::Stopped: return "stopped";
  case DevStatus::Starting: return "starting";
  case DevStatus::Running: return "running";
  case DevStatus::Error: return "error";
  }
  return "stopped";
}

Json to_json(const DevStatePayload& payload) {
  return Json{{"status", dev_status_text(payload.status)},   {"url", or_null(payload.url)},
              {"message", or_null(payload.message)},         {"cmd", or_null(payload.cmd)},
              {"working_dir", or_null(payload.working_dir)}, {"session_id", payload.session_id}};
}

}  // namespace kelvane::devserver
