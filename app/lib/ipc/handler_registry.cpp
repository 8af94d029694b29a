#include "app/lib/ipc/handler_registry.h"

#include <utility>

namespace kelvane::ipc {
namespace {

std::size_t position(const CommandSpec& spec) {
  return static_cast<std::size_t>(&spec - catalogue().data());
}

}  // namespace

HandlerRegistry::HandlerRegistry()
    : handlers_(catalogue().size()), ordered_(catalogue().size(), false) {}

vintrel::Result<void, std::string> HandlerRegistry::add(std::string_view name, Handler handler) {
  const CommandSpec* spec = find_command(name);
  const auto refuse = [&](std::string reason) -> vintrel::Result<void, std::string> {
    refused_.push_back(reason);
    return vintrel::Err(std::move(reason));
  };
  if (spec == nullptr) return refuse("no command `" + std::string(name) + "` in the catalogue");
  if (!handler) return refuse("an empty handler offered for `" + std::string(name) + "`");
  Handler& slot = handlers_[position(*spec)];
  if (slot) return refuse("command `" + std::string(name) + "` already has a handler");
  slot = std::move(handler);
  return {};
}

vintrel::Result<void, std::string> HandlerRegistry::add_ordered(std::string_view name,
                                                                Handler handler) {
  const CommandSpec* spec = find_command(name);
  if (spec != nullptr && spec->kind == CommandKind::Async) {
    std::string reason = "asynchronous command `" + std::string(name) + "` cannot be ordered";
    refused_.push_back(reason);
    return vintrel::Err(std::move(reason));
  }
  auto added = add(name, std::move(handler));
  if (added) ordered_[position(*spec)] = true;
  return added;
}

bool HandlerRegistry::ordered(const CommandSpec& spec) const {
  return ordered_[position(spec)];
}

const Handler* HandlerRegistry::find(const CommandSpec& spec) const {
  const Handler& slot = handlers_[position(spec)];
  return slot ? &slot : nullptr;
}

const Handler* HandlerRegistry::find(std::string_view name) const {
  const CommandSpec* spec = find_command(name);
  return spec == nullptr ? nullptr : find(*spec);
}

std::vector<std::string> audit(const HandlerRegistry& handlers) {
  std::vector<std::string> problems;
  for (const CommandSpec& spec : catalogue()) {
    const bool handled = handlers.find(spec) != nullptr;
    const bool pending = is_pending(spec.name);
    if (handled && pending) {
      problems.push_back("command `" + std::string(spec.name) +
                         "` has a handler but is still on the pending list");
    } else if (!handled && !pending) {
      problems.push_back("command `" + std::string(spec.name) +
                         "` has no handler and is not on the pending list");
    }
  }
  for (const std::string& reason : handlers.refused()) {
    problems.push_back("a registration was refused: " + reason);
  }
  return problems;
}

}  // namespace kelvane::ipc
