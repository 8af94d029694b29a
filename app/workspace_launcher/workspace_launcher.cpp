#include "app/workspace_launcher/workspace_launcher.h"

#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "engine/toolkit/base64.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace_launcher {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GAppInfo, GObjectUnref>;

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<gchar, GFreeText>;

// The GError's message (freed), or `fallback`.
std::string error_text(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// The desktop ids that stand for an editor's application, in the order they are preferred.
std::vector<std::string_view> desktop_ids_of(WorkspaceOpenTarget target) {
  switch (target) {
  case WorkspaceOpenTarget::Vscode:
    return {"code.desktop", "code-oss.desktop", "com.visualstudio.code.desktop",
            "visual-studio-code.desktop"};
  case WorkspaceOpenTarget::Cursor: return {"cursor.desktop", "co.anysphere.cursor.desktop"};
  case WorkspaceOpenTarget::Trae: return {"trae.desktop", "trae-cn.desktop"};
  default: return {};
  }
}

bool has_category(GAppInfo* app, std::string_view category) {
  if (!G_IS_DESKTOP_APP_INFO(app)) return false;
  const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(app));
  if (categories == nullptr) return false;
  for (std::string_view rest = categories; !rest.empty();) {
    const std::size_t end = rest.find(';');
    if (rest.substr(0, end) == category) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The default application for folders when it is a file manager (editors take folders too, and
// one of them may be the default), else the first file manager that takes folders.
AppInfo find_file_manager() {
  constexpr const char* kFolderType = "inode/directory";
  constexpr std::string_view kCategory = "FileManager";
  AppInfo chosen(g_app_info_get_default_for_type(kFolderType, FALSE));
  if (chosen && has_category(chosen.get(), kCategory)) return chosen;
  chosen.reset();
  GList* all = g_app_info_get_all_for_type(kFolderType);
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    if (!chosen && has_category(app, kCategory)) chosen.reset(G_APP_INFO(g_object_ref(app)));
  }
  g_list_free_full(all, g_object_unref);
  return chosen;
}

// The terminal emulator with the smallest desktop id, so the choice does not depend on the order
// the folders are read in.
AppInfo find_terminal() {
  AppInfo chosen;
  std::string chosen_id;
  GList* all = g_app_info_get_all();
  for (GList* item = all; item != nullptr; item = item->next) {
    auto* app = static_cast<GAppInfo*>(item->data);
    const char* id = g_app_info_get_id(app);
    if (id == nullptr || !has_category(app, "TerminalEmulator")) continue;
    if (!chosen || id < chosen_id) {
      chosen.reset(G_APP_INFO(g_object_ref(app)));
      chosen_id = id;
    }
  }
  g_list_free_full(all, g_object_unref);
  return chosen;
}

AppInfo find_app(WorkspaceOpenTarget target) {
  switch (target) {
  case WorkspaceOpenTarget::FileManager: return find_file_manager();
  case WorkspaceOpenTarget::Terminal: return find_terminal();
  default: break;
  }
  for (std::string_view id : desktop_ids_of(target)) {
    GDesktopAppInfo* app = g_desktop_app_info_new(std::string(id).c_str());
    if (app != nullptr) return AppInfo(G_APP_INFO(app));
  }
  return AppInfo();
}

// The icon theme is not shared with the window: ours is used only here, under this lock, so a
// blocking-pool thread never touches the window's GTK state.
std::mutex icon_theme_mutex;

std::optional<std::string> icon_data_url(GAppInfo* app) {
  GIcon* icon = g_app_info_get_icon(app);  // borrowed
  if (icon == nullptr) return std::nullopt;
  std::lock_guard guard(icon_theme_mutex);
  static GtkIconTheme* theme = gtk_icon_theme_new();
  GtkIconInfo* info =
      gtk_icon_theme_lookup_by_gicon(theme, icon, kIconSizePx, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) return std::nullopt;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (const char* file = gtk_icon_info_get_filename(info)) {
    pixbuf = gdk_pixbuf_new_from_file_at_size(file, kIconSizePx, kIconSizePx, &error);
  } else {
    pixbuf = gtk_icon_info_load_icon(info, &error);
  }
  g_object_unref(info);
  if (pixbuf == nullptr) {
    (void)error_text(error, "");
    return std::nullopt;
  }
  gchar* bytes = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    (void)error_text(error, "");
    return std::nullopt;
  }
  std::string url(kPngDataUrlPrefix);
  url += vintrel::base64::encode(std::string_view(bytes, size));
  g_free(bytes);
  return url;
}

// The Exec line of a desktop entry as arguments, without its field codes: a terminal opened in a
// folder is started with nothing to open.
vintrel::Result<std::vector<std::string>, std::string> exec_without_files(GAppInfo* app) {
  if (!G_IS_DESKTOP_APP_INFO(app)) return Err(std::string("not a desktop entry"));
  OwnedText exec(g_desktop_app_info_get_string(G_DESKTOP_APP_INFO(app), "Exec"));
  if (!exec) return Err(std::string("the desktop entry has no Exec line"));
  gchar** parsed = nullptr;
  GError* error = nullptr;
  if (g_shell_parse_argv(exec.get(), nullptr, &parsed, &error) == FALSE) {
    return Err(error_text(error, "the Exec line cannot be read"));
  }
  std::vector<std::string> argv;
  for (gchar** arg = parsed; *arg != nullptr; ++arg) {
    const std::string_view text = *arg;
    if (text.size() == 2 && text[0] == '%' && text[1] != '%') continue;
    std::string kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
      kept += text[i];
    }
    argv.push_back(std::move(kept));
  }
  g_strfreev(parsed);
  if (argv.empty()) return Err(std::string("the desktop entry has an empty Exec line"));
  return argv;
}

// Children of the launcher, as the window's opener starts its own: stdin from /dev/null, their own
// process group (a signal to this program's group does not reach the user's editor), reaped by
// GLib since nothing waits for them.
constexpr auto kSpawnFlags =
    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);

void own_group(gpointer /*unused*/) {
  (void)setpgid(0, 0);
}

Opened start_in_folder(GAppInfo* app, const stdfs::path& folder) {
  VINTREL_TRY(const std::vector<std::string> argv, exec_without_files(app));
  std::vector<gchar*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& arg : argv) raw.push_back(const_cast<gchar*>(arg.c_str()));
  raw.push_back(nullptr);
  GError* error = nullptr;
  if (g_spawn_async(folder.c_str(), raw.data(), nullptr, kSpawnFlags, own_group, nullptr, nullptr,
                    &error) == FALSE) {
    return Err(error_text(error, "the terminal cannot be started"));
  }
  return {};
}

// The entry's Exec line takes the path as it asks (a path for %f and %F, a URI for %u and %U).
Opened hand_over(GAppInfo* app, const stdfs::path& path) {
  if (!G_IS_DESKTOP_APP_INFO(app)) return Err(std::string("not a desktop entry"));
  GFile* file = g_file_new_for_path(path.c_str());
  OwnedText uri(g_file_get_uri(file));
  g_object_unref(file);
  GList uris{uri.get(), nullptr, nullptr};
  GError* error = nullptr;
  const gboolean started = g_desktop_app_info_launch_uris_as_manager(
      G_DESKTOP_APP_INFO(app), &uris, nullptr, kSpawnFlags, own_group, nullptr, nullptr, nullptr,
      &error);
  if (started == FALSE) return Err(error_text(error, "the application cannot be started"));
  return {};
}

}  // namespace

std::vector<OpenTargetInfo> compute_open_targets() {
  std::vector<OpenTargetInfo> found;
  for (const WorkspaceOpenTarget target : kAllOpenTargets) {
    AppInfo app = find_app(target);
    if (!app) continue;
    found.push_back(OpenTargetInfo{
        .value = target, .label = std::string(label_of(target)), .icon = icon_data_url(app.get())});
  }
  return found;
}

std::vector<OpenTargetInfo> available_open_targets() {
  static const std::vector<OpenTargetInfo> targets = compute_open_targets();
  return targets;
}

Opened launch_in_app(const stdfs::path& path, WorkspaceOpenTarget target) {
  AppInfo app = find_app(target);
  if (!app) return Err(vintrel::text::fill_text(kTargetNotInstalled, {label_of(target)}));
  if (target == WorkspaceOpenTarget::Terminal) return start_in_folder(app.get(), path);
  return hand_over(app.get(), path);
}

Opened open_path_in_app(const stdfs::path& path, WorkspaceOpenTarget target) {
  std::error_code failed;
  const stdfs::file_status status = stdfs::status(path, failed);
  if (failed || !stdfs::exists(status)) return Err(std::string(kPathMissing));
  if (!vintrel::utf8::is_valid(path.native())) return Err(std::string(kPathNotUtf8));
  const bool folder_only = target == WorkspaceOpenTarget::FileManager ||
                           target == WorkspaceOpenTarget::Terminal ||
                           target == WorkspaceOpenTarget::Iterm2;
  if (stdfs::is_regular_file(status) && folder_only) target = WorkspaceOpenTarget::Vscode;
  return launch_in_app(path, target);
}

Opened resolve_open_target(std::string_view folder, WorkspaceOpenTarget target) {
  std::error_code failed;
  const stdfs::path path(folder);
  if (!stdfs::is_directory(path, failed)) return Err(std::string(kProjectDirMissing));
  return launch_in_app(path, target);
}

}  // namespace kelvane::workspace_launcher
