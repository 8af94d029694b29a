#include "app/lib/ipc/command_dispatcher.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace kelvane::ipc {
namespace {

using vintrel::json::Json;

// The injected values of one call, found before its arguments are read.
struct Injected {
  AppState* state = nullptr;
  DevServer* dev = nullptr;
  TerminalManager* term = nullptr;
  AppHandle* app = nullptr;
  std::shared_ptr<CallingWindow> window;
};

// Looks up the injected values of the row in the order S, D, T, A, W; the error is the first
// missing one's refusal.
vintrel::Result<Injected, std::string> inject(const CommandSpec& spec, ManagedState& managed,
                                              const Invocation& invocation) {
  Injected values;
  if (spec.injects(kInjectState) && (values.state = managed.app_state()) == nullptr) {
    return vintrel::Err(not_managed_text("state", spec.name));
  }
  if (spec.injects(kInjectDev) && (values.dev = managed.dev_server()) == nullptr) {
    return vintrel::Err(not_managed_text("dev", spec.name));
  }
  if (spec.injects(kInjectTerminal) && (values.term = managed.terminal_manager()) == nullptr) {
    return vintrel::Err(not_managed_text("term", spec.name));
  }
  if (spec.injects(kInjectApp) && (values.app = managed.app_handle()) == nullptr) {
    return vintrel::Err(not_managed_text("app", spec.name));
  }
  if (spec.injects(kInjectWindow)) {
    if (invocation.window == nullptr) return vintrel::Err(not_managed_text("window", spec.name));
    values.window = invocation.window;
  }
  return values;
}

// Runs the handler. A handler must not throw; one that does fails its own call instead of taking
// the process down (on a worker thread an escaping exception would end it).
Outcome call_handler(const Handler& handler, Call& call) {
  try {
    return handler(call);
  } catch (const std::exception& failure) {
    return vintrel::Err("command `" + std::string(call.spec.name) + "` failed: " + failure.what());
  } catch (...) {
    return vintrel::Err("command `" + std::string(call.spec.name) + "` failed");
  }
}

// One known command, on the thread it runs on: injected values, then the arguments in declared
// order, then the handler; exactly one answer, except that a command which restarts the
// application on success does not answer that success.
void run(const DispatchContext& context, const CommandSpec& spec, Invocation invocation) {
  Resolver& resolver = invocation.resolver;
  auto injected = inject(spec, context.managed, invocation);
  if (!injected) {
    resolver.reject(Json(std::move(injected).error()));
    return;
  }
  auto args = Arguments::read(spec, invocation.payload);
  if (!args) {
    resolver.reject(Json(std::move(args).error()));
    return;
  }
  const Handler* handler = context.handlers.find(spec);
  if (handler == nullptr) {
    resolver.reject(Json(not_available_text(spec.name)));
    return;
  }
  Call call{.spec = spec,
            .args = std::move(args).value(),
            .payload = std::move(invocation.payload),
            .headers = std::move(invocation.headers),
            .window = std::move(injected->window),
            .state = injected->state,
            .dev = injected->dev,
            .term = injected->term,
            .app = injected->app};
  Outcome outcome = call_handler(*handler, call);
  if (!outcome) {
    resolver.reject(std::move(outcome).error().value);
    return;
  }
  if (spec.answers_on_success) resolver.resolve(std::move(outcome).value());
}

}  // namespace

bool command_dispatcher(const DispatchContext& context, Invocation invocation) {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;
  if (spec->kind != CommandKind::Async) {
    if (context.ordered != nullptr && context.handlers.ordered(*spec)) {
      context.ordered->spawn([context, spec, call = std::move(invocation)]() mutable {
        run(context, *spec, std::move(call));
      });
      return true;
    }
    run(context, *spec, std::move(invocation));
    return true;
  }
  context.runtime.spawn([context, spec, call = std::move(invocation)]() mutable {
    run(context, *spec, std::move(call));
  });
  return true;
}

std::string not_found_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

std::string not_available_text(std::string_view command) {
  std::string text = "command `";
  text += command;
  text += "` is not available in this build";
  return text;
}

std::string not_managed_text(std::string_view parameter, std::string_view command) {
  std::string text = "state not managed for field ";
  text += parameter;
  text += " on command ";
  text += command;
  return text;
}

}  // namespace kelvane::ipc
