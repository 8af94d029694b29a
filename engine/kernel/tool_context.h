// ToolContext: what one tool call receives about its session, and ProgressSink, where it reports
// live output.
//
// The engine builds a context per call: the working directory, the route through which the tool
// may ask the host (an approval, questions to the user), the call's cancellation token and its
// progress sink.
//
//   ToolResult execute(std::string_view arguments, const ToolContext& context) override {
//     context.progress.emit("cloning...");
//     json::Json answer = context.request("questions", questions);  // null: no answer
//     if (context.cancel.is_cancelled()) return {.output = "ask: cancelled", .is_error = true};
//     ...
//   }
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "engine/toolkit/cancel.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/kernel/request.h"

namespace vintrel::kernel {

// Answers requests in place of the host, for tools run outside a session.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // Blocks until the answer to a request of `kind` with `payload` is known.
  virtual json::Json request(std::string_view kind, json::Json payload) = 0;
};

// How a tool asks the host: it cannot (monostate), through a custom handler, or through the
// session's broker.
using RequestRoute = std::variant<std::monostate, std::shared_ptr<RequestHandler>, Requester>;

// Where a call reports its live output.
struct ProgressSink {
  using Callback = std::function<void(std::string_view)>;

  std::shared_ptr<const Callback> callback;
  std::shared_ptr<const std::string> source_id;  // the call id for tool calls

  // A sink with both fields set.
  static ProgressSink with_source_id(std::string source_id, Callback callback);

  // Passes `text` to the callback; without one the text is dropped. Called on the thread that
  // runs the call.
  void emit(std::string_view text) const;
};

struct ToolContext {
  // The session's working directory; empty when none is known.
  std::filesystem::path working_dir;
  RequestRoute requester;
  // Fires when the call is to stop; a long-running tool watches it.
  CancellationToken cancel;
  ProgressSink progress;

  // Set (when present) once a request through the broker has ended with the null that `cancel`
  // gives. A tool that returns on that answer finished on its own: the engine keeps its result
  // instead of calling it interrupted.
  std::shared_ptr<std::atomic<bool>> request_ended_by_cancel{};

  // Asks through the route: null at once without one, the handler's answer with a handler, else
  // the broker's answer (a request made through the broker also ends, with null, when `cancel`
  // fires).
  [[nodiscard]] json::Json request(std::string_view kind, json::Json payload) const;
};

}  // namespace vintrel::kernel
