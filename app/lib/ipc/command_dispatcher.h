// `command_dispatcher`: routes one IPC call to the handler of its catalogue command.
//
// It knows nothing of the transport: whatever carries calls from the page (the webview's custom
// scheme, the JSON-lines program of the tests) builds an `Invocation` and hands it over. For a name
// of the catalogue the call then belongs to the command and is answered through its resolver
// exactly once; for any other name the dispatcher answers false and the transport rejects the
// call with `not_found_text`.
//
//   DispatchContext context{handlers, managed, runtime};
//   if (!command_dispatcher(context, std::move(invocation))) reply_error(not_found_text(name));
//
// Synchronous and inline commands run on the calling thread and have answered before it returns
// (an ordered one goes to the context's ordered lane, when it has one, and answers from there);
// an asynchronous command is moved whole into a task on `runtime` and answers from there, so its
// argument errors, too, arrive after the dispatcher returned. For every command the shell's
// injected values are looked up first, then the front-end arguments are read in their declared
// order; the first failure answers and nothing else runs. A command whose handler this build does
// not have answers `not_available_text`.
//
// The dispatcher keeps no state and adds no lock. `handlers` and `managed` must outlive every task
// started on `runtime`: the host drops the runtime (which finishes its queued tasks) first.
#pragma once

#include <string>
#include <string_view>

#include "app/lib/ipc/handler_registry.h"
#include "app/lib/ipc/injected.h"
#include "app/lib/ipc/invocation.h"
#include "engine/toolkit/blocking_pool.h"
#include "engine/toolkit/unique_function.h"

namespace kelvane::ipc {

// The shared async run time of the asynchronous commands.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Runs `task` on a worker thread, concurrently with the caller and other tasks.
  virtual void spawn(vintrel::UniqueFunction<void()> task) = 0;
};

// The run time on a blocking pool, whose drop finishes the queued tasks and joins its workers.
class PoolRuntime final : public AsyncRuntime {
 public:
  explicit PoolRuntime(vintrel::BlockingPool& pool) : pool_(pool) {}
  void spawn(vintrel::UniqueFunction<void()> task) override { pool_.post(std::move(task)); }

 private:
  vintrel::BlockingPool& pool_;
};

struct DispatchContext {
  const HandlerRegistry& handlers;
  ManagedState& managed;
  AsyncRuntime& runtime;
  // The lane of the ordered commands (`HandlerRegistry::add_ordered`): one worker, so their calls
  // run and answer in the order they arrived. Absent, they run on the calling thread like the
  // other synchronous commands.
  AsyncRuntime* ordered = nullptr;
};

// True: the name is a catalogue command and the call is now its handler's. False: unknown name;
// the invocation was dropped unanswered.
bool command_dispatcher(const DispatchContext& context, Invocation invocation);

// "Command NAME not found": how the transport rejects a call the dispatcher did not take.
[[nodiscard]] std::string not_found_text(std::string_view command);

// The answer of a catalogue command whose handler this build does not have.
[[nodiscard]] std::string not_available_text(std::string_view command);

// The shell's text for an injected value that is not managed ("state", "dev", "term", "app",
// "window").
[[nodiscard]] std::string not_managed_text(std::string_view parameter, std::string_view command);

}  // namespace kelvane::ipc
