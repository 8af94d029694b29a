// The handlers of the catalogue's commands, and the check that every command has exactly one of a
// handler or a place on the pending list.
//
// A command module registers each handler it builds by the command's name and deletes that name
// from app/lib/ipc/pending_commands.txt in the same change. `audit` names every mismatch: a pending
// command that gained a handler, a command with neither, a handler offered for a name the catalogue
// does not have. The catalogue test runs it over the program's full registry.
//
//   HandlerRegistry handlers;
//   (void)handlers.add("revision_author_get", [](Call&) -> Outcome {
//     return vintrel::json::Json(revision_author::load());
//   });
//   EXPECT_THAT(audit(handlers), IsEmpty());
//
// A handler receives the call with its arguments already read and checked, and answers by its
// return value: the JSON result, or the failure the call is rejected with: normally a text (an
// `AppError`'s display text, or a text of its own), sent as a JSON string; a command whose front
// end reads a structured failure (a rewind's conflicting paths) returns that JSON value instead.
// Asynchronous commands' handlers run on worker threads, several at once, so a handler keeps no
// unguarded state of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/lib/ipc/arguments.h"
#include "app/lib/ipc/catalogue.h"
#include "app/lib/ipc/injected.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/result.h"

namespace kelvane::ipc {

// One call as its handler sees it. The injected pointers are set exactly for the values that the
// command's row marks (never null then); the others are null.
struct Call {
  const CommandSpec& spec;
  Arguments args;
  Payload payload;  // what is left of the payload: the raw body of a `raw_body` command
  std::vector<Header> headers;
  std::shared_ptr<CallingWindow> window;  // set for commands that inject W
  AppState* state = nullptr;
  DevServer* dev = nullptr;
  TerminalManager* term = nullptr;
  AppHandle* app = nullptr;
};

// What a failed call is rejected with: any JSON value. `Err(text)` gives a JSON string.
struct Failure {
  Failure(vintrel::json::Json failure) : value(std::move(failure)) {}  // NOLINT: implicit
  vintrel::json::Json value;
};

// The answer of a handler: the result's JSON form (null for none), or the failure.
using Outcome = vintrel::Result<vintrel::json::Json, Failure>;
using Handler = std::function<Outcome(Call&)>;

class HandlerRegistry {
 public:
  HandlerRegistry();

  // Registers the handler of the catalogue command `name`. Refused (and remembered, for `audit`)
  // when the catalogue has no such command or it already has a handler.
  [[nodiscard]] vintrel::Result<void, std::string> add(std::string_view name, Handler handler);

  // `add` for a synchronous command whose work may take long (a write that waits for the
  // database's lock): the dispatcher runs its calls one after another, in the order they arrived,
  // on its ordered lane instead of its own thread, and answers each from there. Refused for an
  // asynchronous command.
  [[nodiscard]] vintrel::Result<void, std::string> add_ordered(std::string_view name,
                                                               Handler handler);
  // True when the command's handler was added with `add_ordered`.
  [[nodiscard]] bool ordered(const CommandSpec& spec) const;

  // The handler of the command, or null when it has none.
  [[nodiscard]] const Handler* find(const CommandSpec& spec) const;
  [[nodiscard]] const Handler* find(std::string_view name) const;

  // Why `add` refused each registration it refused, in the order offered.
  [[nodiscard]] const std::vector<std::string>& refused() const { return refused_; }

 private:
  std::vector<Handler> handlers_;  // by position in `catalogue()`
  std::vector<bool> ordered_;      // likewise
  std::vector<std::string> refused_;
};

// Every mismatch between the registry, the catalogue and the pending list, one text each; empty
// when every command has exactly one of a handler and a pending mark.
[[nodiscard]] std::vector<std::string> audit(const HandlerRegistry& handlers);

}  // namespace kelvane::ipc
