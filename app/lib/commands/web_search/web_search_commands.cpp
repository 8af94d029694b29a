/*
 * Answers both commands straight from `host_tools`, turning its configuration into JSON and its
 * errors into text, and keeps no state between calls.
 */
#include "app/lib/commands/web_search/web_search_commands.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/kernel_host/assembly/web_search_config.h"
#include "engine/toolkit/json.h"

namespace kelvane::web_search_commands {
namespace {

using ipc::Call;
using ipc::Outcome;

Outcome get(Call&) {
  return host_tools::to_json(host_tools::read_web_search_config());
}

// An absent or null key removes the stored one, as blanks do.
Outcome set(Call& call) {
  std::optional<std::string_view> key;
  // `key` is a view into the string held by `call.args`, so it must not outlive the call; the
  // write below uses it before the handler returns.
  if (const std::string* given = call.args.find<std::string>("apiKey")) key = *given;
  auto stored = host_tools::write_web_search_api_key(key);
  if (!stored) return vintrel::Err(std::move(stored).error().into_text());
  return host_tools::to_json(*stored);
}

}  // namespace

void register_web_search_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("web_search_config_get", get);
  (void)handlers.add("web_search_config_set", set);
}

}  // namespace kelvane::web_search_commands
