// One IPC call as a transport hands it to the dispatcher, and the channel its answer goes back on.
//
// A transport (the webview's custom scheme, the JSON-lines program of the tests) builds an
// `Invocation` per call and moves it into `command_dispatcher`. The `Resolver` inside carries the
// answer back: it delivers a JSON result or rejects with a JSON error once; the first answer
// consumes it and any later one is refused, so a call can never be answered twice.
//
//   Invocation call{.command = "session_list",
//                   .payload = std::move(args),
//                   .resolver = Resolver([reply](Answer answer) { reply(std::move(answer)); })};
//   if (!command_dispatcher(shell, std::move(call))) reply_not_found(name);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"
#include "engine/toolkit/unique_function.h"

namespace kelvane::ipc {

class CallingWindow;

// The raw bytes of a call whose body is not JSON (a dropped file).
struct RawBody {
  std::string bytes;
};

// The arguments: normally a JSON object whose members are the named arguments.
using Payload = std::variant<vintrel::json::Json, RawBody>;

// Reads a call's arguments from its request, once. A transport hands one over instead of the read
// arguments when reading the request's body is itself a risk (a page of another origin chooses
// what it holds), so that nothing of the body is read before the call has passed its checks.
using PayloadReader = vintrel::UniqueFunction<vintrel::Result<Payload, std::string>()>;

struct Header {
  std::string name;
  std::string value;
};

// What reaches the caller: a result (`ok`) or an error value, both JSON.
struct Answer {
  bool ok = false;
  vintrel::json::Json value;
};

class Resolver {
 public:
  using Sink = vintrel::UniqueFunction<void(Answer)>;

  Resolver() = default;
  explicit Resolver(Sink sink) : sink_(std::move(sink)) {}
  Resolver(Resolver&&) noexcept = default;
  Resolver& operator=(Resolver&&) noexcept = default;

  // Deliver a result or reject the call. True when this was the first answer and it was handed to
  // the sink; false when the call was already answered (or the resolver has no sink).
  bool resolve(vintrel::json::Json value) { return answer(Answer{true, std::move(value)}); }
  bool reject(vintrel::json::Json value) { return answer(Answer{false, std::move(value)}); }

  [[nodiscard]] bool answered() const { return !sink_; }

 private:
  bool answer(Answer value) {
    if (!sink_) return false;
    Sink sink = std::move(sink_);
    sink_ = Sink();
    sink(std::move(value));
    return true;
  }

  Sink sink_;
};

struct Invocation {
  std::string command;  // compared as bytes: never trimmed, decoded or case-folded
  Payload payload = vintrel::json::Json::object();
  std::vector<Header> headers;
  std::shared_ptr<CallingWindow> window;  // the window of the calling webview
  Resolver resolver;
};

}  // namespace kelvane::ipc
