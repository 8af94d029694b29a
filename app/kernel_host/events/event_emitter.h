// EventEmitter: the desktop shell's broadcast of one named front-end event to every window.
//
// The window's implementation posts the event to the webview of each window; tests record what
// was emitted. Emission is fire and forget for its callers: the back end never waits for a window
// and never retries a failed emit.
//
//   emitter.emit_to_all("open-workspace", Json{{"path", "/work/app"}});
#pragma once

#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::events {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;

  // Delivers `payload` under `name` to every window. False when it could not be handed to them.
  virtual bool emit_to_all(std::string_view name, const vintrel::json::Json& payload) = 0;
};

}  // namespace kelvane::events
