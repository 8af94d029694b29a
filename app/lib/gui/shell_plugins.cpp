/*
 * Answers the page's "plugin:" calls by matching the command text and settling the call's resolver
 * with a JSON value or an error text. Name, version, opener, reveal and restart calls are settled
 * before `handle` returns. The two dialogs take another path: their options are parsed at once,
 * but the dialog and its answer wait in the platform's queue, with the resolver moved into that
 * work. Argument readers return an error text instead of throwing, and `VINTREL_TRY` passes the
 * first one up, so malformed arguments are refused before the platform is asked for anything.
 * Queued dialog work keeps `this`, so the plugins object must still exist when it runs.
 */
#include "app/lib/gui/shell_plugins.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/context/opener_scope.h"
#include "app/context/semver.h"
#include "app/lib/ipc/command_dispatcher.h"

namespace kelvane::gui {
namespace {

using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kDialogOpen = "plugin:dialog|open";
constexpr std::string_view kDialogSave = "plugin:dialog|save";
constexpr std::string_view kOpenUrl = "plugin:opener|open_url";
constexpr std::string_view kOpenPath = "plugin:opener|open_path";
constexpr std::string_view kRevealItem = "plugin:opener|reveal_item_in_dir";
constexpr std::string_view kAppName = "plugin:app|name";
constexpr std::string_view kAppVersion = "plugin:app|version";
constexpr std::string_view kProcessRestart = "plugin:process|restart";

// The text argument `key` of an opener call; null when it is absent or not a string.
const std::string* opener_text(const Json& args, std::string_view key) {
  // Arguments that are not an object take the same path as a missing key. The pointer returned
  // below refers into `args`, so it is valid only while the invocation's payload lives unchanged.
  const auto found = args.is_object() ? args.find(key) : args.end();
  if (found == args.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

std::string not_a_string(std::string_view key) {
  return "opener argument " + std::string(key) + " must be a string";
}

// Reads a switch strictly: absent or null counts as false, while the text "true" or the number 1
// is an error rather than a guess. `options` must already be an object, which `dialog_options`
// ensures for its callers.
vintrel::Result<bool, std::string> flag(const Json& options, std::string_view key) {
  const auto found = options.find(key);
  if (found == options.end() || found->is_null()) return false;
  if (!found->is_boolean())
    return Err(std::string("dialog option ") + std::string(key) + " must be a boolean");
  return found->get<bool>();
}

// The options object of a dialog's arguments; an empty one when there are none.
vintrel::Result<Json, std::string> dialog_options(const Json& args) {
  if (!args.is_object()) return Err(std::string("dialog arguments must be an object"));
  const auto options = args.find("options");
  // Missing and null options both become an empty object, so the option readers can look up keys
  // without checking the type again.
  if (options == args.end() || options->is_null()) return Json::object();
  if (!options->is_object()) return Err(std::string("dialog options must be an object"));
  return *options;
}

// A text option; none when it is absent or null.
vintrel::Result<std::optional<std::string>, std::string> text_option(const Json& options,
                                                                     std::string_view key) {
  const auto found = options.find(key);
  if (found == options.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string())
    return Err(std::string("dialog option ") + std::string(key) + " must be a string");
  return std::optional<std::string>(found->get<std::string>());
}

// The frame of both dialogs: the options read (or the call refused), then the dialog run from the
// main loop's queue and its answer given by `run`.
template <class Dialog, class Run>
void post_dialog(platform::ShellPlatform& platform, ipc::Invocation invocation,
                 vintrel::Result<Dialog, std::string> (*parse)(const Json&), Run run) {
  // `args` points into the invocation, and the resolver is still in place there, so both refusals
  // below are answered at once and nothing is queued.
  const Json* args = std::get_if<Json>(&invocation.payload);
  if (args == nullptr) {
    invocation.resolver.reject(Json("dialog arguments must be JSON"));
    return;
  }
  auto dialog = parse(*args);
  if (!dialog) {
    invocation.resolver.reject(Json(dialog.error()));
    return;
  }
  // The queue's work must be copyable; the resolver is not.
  auto resolver = std::make_shared<ipc::Resolver>(std::move(invocation.resolver));
  // The parsed dialog and `run` are held by value because this work executes after `post_dialog`
  // has returned and the invocation is gone.
  platform.post([resolver, chosen_dialog = std::move(dialog).value(), run = std::move(run)] {
    resolver->resolve(run(chosen_dialog));
  });
}

}  // namespace

vintrel::Result<platform::SaveDialog, std::string> parse_save_dialog(const Json& args) {
  VINTREL_TRY(const Json options, dialog_options(args));
  VINTREL_TRY(const std::optional<std::string> title, text_option(options, "title"));
  VINTREL_TRY(const std::optional<std::string> path, text_option(options, "defaultPath"));
  // An absent option and an empty text end up the same here: both give the platform an empty
  // string.
  return platform::SaveDialog{.title = title.value_or(""), .default_path = path.value_or("")};
}

vintrel::Result<platform::FileDialog, std::string> parse_open_dialog(const Json& args) {
  // Declared first because the flags are assigned straight into its fields. For example,
  // {"options": {"directory": true}} gives `folder` true, `multiple` false and an empty title.
  platform::FileDialog dialog;
  VINTREL_TRY(const Json options, dialog_options(args));
  VINTREL_TRY(dialog.folder, flag(options, "directory"));
  VINTREL_TRY(dialog.multiple, flag(options, "multiple"));
  VINTREL_TRY(const std::optional<std::string> title, text_option(options, "title"));
  dialog.title = title.value_or("");
  return dialog;
}

Json open_dialog_answer(const platform::FileDialog& dialog,
                        const std::vector<std::string>& chosen) {
  // Tested before `multiple`, so a cancelled multiple choice answers null and not an empty list.
  // One path chosen with `multiple` set still answers a list of one.
  if (chosen.empty()) return nullptr;
  if (!dialog.multiple) return chosen.front();
  Json list = Json::array();
  for (const std::string& path : chosen) list.push_back(path);
  return list;
}

void ShellPlugins::handle(ipc::Invocation invocation, std::vector<context::Grant> grants) {
  // A view into the invocation's own text. Each branch that moves the invocation returns at once,
  // so the view is not read after the move.
  const std::string_view command = invocation.command;
  if (command == kDialogOpen) return open_dialog(std::move(invocation));
  if (command == kDialogSave) return save_dialog(std::move(invocation));
  if (command == kAppName) {
    invocation.resolver.resolve(Json(package_.name));
    return;
  }
  if (command == kAppVersion) {
    invocation.resolver.resolve(Json(context::to_string(package_.version)));
    return;
  }
  if (command == kOpenUrl || command == kOpenPath) {
    // `open` only borrows the invocation, which leaves the resolver here to carry either outcome.
    auto opened = open(invocation, grants);
    if (!opened) {
      invocation.resolver.reject(Json(std::move(opened).error()));
      return;
    }
    invocation.resolver.resolve(std::move(opened).value());
    return;
  }
  if (command == kProcessRestart) {
    // Answered only when the restart failed: a restart that works replaces this process.
    auto restarted = platform_.restart();
    if (!restarted) {
      invocation.resolver.reject(Json(std::move(restarted).error()));
      return;
    }
    invocation.resolver.resolve(Json(nullptr));
    return;
  }
  if (command == kRevealItem) {
    auto revealed = reveal(invocation);
    if (!revealed) {
      invocation.resolver.reject(Json(std::move(revealed).error()));
      return;
    }
    invocation.resolver.resolve(Json(nullptr));
    return;
  }
  invocation.resolver.reject(Json(ipc::not_available_text(invocation.command)));
}

vintrel::Result<void, std::string> ShellPlugins::reveal(const ipc::Invocation& invocation) const {
  const Json* args = std::get_if<Json>(&invocation.payload);
  if (args == nullptr || !args->is_object())
    return Err(std::string("opener arguments must be JSON"));
  std::vector<std::string> paths;
  // A text in "path" wins and "paths" is then ignored. If "path" is missing or not a text, a
  // non-empty list is tried; an empty list is refused with the error about "path".
  if (const std::string* path = opener_text(*args, "path")) {
    paths.push_back(*path);
  } else if (const auto listed = args->find("paths");
             listed != args->end() && listed->is_array() && !listed->empty()) {
    for (const Json& item : *listed) {
      if (!item.is_string()) return Err(not_a_string("paths"));
      paths.push_back(item.get<std::string>());
    }
  } else {
    return Err(not_a_string("path"));
  }
  // Every item is checked before the file manager is asked for any of them.
  std::vector<std::string> targets;
  for (const std::string& path : paths) {
    // A relative path would otherwise be resolved against this process's working directory, which
    // the page does not know.
    if (!path.starts_with('/')) return Err("not an absolute path: " + path);
    std::error_code failed;
    // Resolves symbolic links and ".." and requires the entry to exist. The overload with an error
    // code does not throw for file system errors; each such failure, a denied folder included, is
    // reported with the text below.
    const std::filesystem::path target = std::filesystem::canonical(path, failed);
    if (failed) return Err("no such file or folder: " + path);
    targets.push_back(target.string());
  }
  // Stops at the first failure, so entries before it may already have been shown although the call
  // is rejected.
  for (const std::string& target : targets) VINTREL_TRY_VOID(platform_.reveal_path(target));
  return {};
}

vintrel::Result<Json, std::string>
ShellPlugins::open(const ipc::Invocation& invocation,
                   const std::vector<context::Grant>& grants) const {
  const Json* args = std::get_if<Json>(&invocation.payload);
  if (args == nullptr) return Err(std::string("opener arguments must be JSON"));
  // A null "with" counts as absent; any other value, even an empty text, is refused before the
  // target is looked at.
  if (const auto with = args->is_object() ? args->find("with") : args->end();
      with != args->end() && !with->is_null()) {
    return Err(std::string(kOpenWithRefused));
  }
  // Built for each call, because the grants belong to the call while the authority is shared.
  const context::OpenerScope scope(authority_, grants);
  // `handle` sends only the two open commands here, so whatever is not the URL command is treated
  // as a path.
  if (invocation.command == kOpenUrl) {
    const std::string* url = opener_text(*args, "url");
    if (url == nullptr) return Err(not_a_string("url"));
    VINTREL_TRY_VOID(scope.check_url(*url));
    // The platform has one opener for both kinds of target, so a URL goes through `open_path` too,
    // once its scope check has passed.
    VINTREL_TRY_VOID(platform_.open_path(*url));
    return Json(nullptr);
  }
  const std::string* path = opener_text(*args, "path");
  if (path == nullptr) return Err(not_a_string("path"));
  // The checked target goes to the opener, not the page's text again: the link it named might
  // change in between.
  VINTREL_TRY(const std::filesystem::path target, scope.check_path(*path));
  VINTREL_TRY_VOID(platform_.open_path(target.string()));
  return Json(nullptr);
}

void ShellPlugins::open_dialog(ipc::Invocation invocation) {
  post_dialog(platform_, std::move(invocation), parse_open_dialog,
              [this](const platform::FileDialog& dialog) {
                return open_dialog_answer(dialog, platform_.choose_paths(dialog));
              });
}

// The path the user chose is granted to the one export that follows (platform/save_choices.h):
// the page then names it to `export_save_file`, which writes nowhere else.
void ShellPlugins::save_dialog(ipc::Invocation invocation) {
  post_dialog(platform_, std::move(invocation), parse_save_dialog,
              [this](const platform::SaveDialog& dialog) {
                std::optional<std::string> chosen = platform_.choose_save_path(dialog);
                // A cancelled dialog answers null and grants nothing.
                if (!chosen) return Json(nullptr);
                // Granted before the answer is returned, so the permission is in place by the time
                // the page learns the path and can name it.
                saves_.grant(*chosen);
                return Json(*chosen);
              });
}

}  // namespace kelvane::gui
