#include "app/lib/gui/shell_plugins.h"

#include <memory>
#include <string>
#include <utility>

#include "app/lib/ipc/command_dispatcher.h"

namespace kelvane::gui {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kDialogOpen = "plugin:dialog|open";

vintrel::Result<bool, std::string> flag(const Json& options, std::string_view key) {
  const auto found = options.find(key);
  if (found == options.end() || found->is_null()) return false;
  if (!found->is_boolean())
    return Err(std::string("dialog option ") + std::string(key) + " must be a boolean");
  return found->get<bool>();
}

}  // namespace

vintrel::Result<platform::FileDialog, std::string> parse_open_dialog(const Json& args) {
  platform::FileDialog dialog;
  if (!args.is_object()) return Err(std::string("dialog arguments must be an object"));
  const auto options = args.find("options");
  if (options == args.end() || options->is_null()) return dialog;
  if (!options->is_object()) return Err(std::string("dialog options must be an object"));
  VINTREL_TRY(dialog.folder, flag(*options, "directory"));
  VINTREL_TRY(dialog.multiple, flag(*options, "multiple"));
  if (const auto title = options->find("title"); title != options->end() && !title->is_null()) {
    if (!title->is_string()) return Err(std::string("dialog option title must be a string"));
    dialog.title = title->get<std::string>();
  }
  return dialog;
}

Json open_dialog_answer(const platform::FileDialog& dialog,
                        const std::vector<std::string>& chosen) {
  if (chosen.empty()) return nullptr;
  if (!dialog.multiple) return chosen.front();
  Json list = Json::array();
  for (const std::string& path : chosen) list.push_back(path);
  return list;
}

void ShellPlugins::handle(ipc::Invocation invocation, std::vector<context::Grant> /*grants*/) {
  if (invocation.command != kDialogOpen) {
    invocation.resolver.reject(Json(ipc::not_available_text(invocation.command)));
    return;
  }
  const Json* args = std::get_if<Json>(&invocation.payload);
  if (args == nullptr) {
    invocation.resolver.reject(Json("dialog arguments must be JSON"));
    return;
  }
  auto dialog = parse_open_dialog(*args);
  if (!dialog) {
    invocation.resolver.reject(Json(dialog.error()));
    return;
  }
  // The queue's work must be copyable; the resolver is not.
  auto resolver = std::make_shared<ipc::Resolver>(std::move(invocation.resolver));
  platform_.post([this, resolver, chosen_dialog = *dialog] {
    resolver->resolve(open_dialog_answer(chosen_dialog, platform_.choose_paths(chosen_dialog)));
  });
}

}  // namespace kelvane::gui
