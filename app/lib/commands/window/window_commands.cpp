/*
 * Carries out the front end's desktop commands: each handler resolves the calling window or the
 * application handle, acts through its `ShellPlatform`, and answers null or an error text. The
 * first failing step ends a command, and earlier steps are not undone. The reset is the one
 * command that deletes: it passes the data folder to `remove_tree_no_follow`, which opens the top
 * folder and leaves its contents to the recursive `empty_directory`. That walk works on open
 * descriptors rather than on rebuilt paths.
 */
#include "app/lib/commands/window/window_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/platform/app_handle.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::window_commands {
namespace {

namespace stdfs = std::filesystem;
using ipc::Call;
using ipc::Outcome;
using vintrel::Err;
using vintrel::json::Json;

// Entries are lower case and without a dot, because `opens_directly` compares them with a lowered
// extension. The size must equal the number of entries: a larger one would pad the array with
// empty texts, and files without an extension would then match.
constexpr std::array<std::string_view, 32> kDirectExtensions = {
    "doc", "docx", "xls",  "xlsx", "ppt",  "pptx", "pdf", "txt",  "md",  "csv", "rtf",
    "png", "jpg",  "jpeg", "gif",  "webp", "bmp",  "ico", "heic", "mp3", "wav", "flac",
    "mp4", "mov",  "avi",  "mkv",  "webm", "zip",  "rar", "7z",   "tar", "gz"};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Empties the directory open at `dir` (which it closes), never following a link.
vintrel::Result<void, std::string> empty_directory(int dir) {
  // On success the stream owns `dir`, and `closedir` closes it. On failure it is still ours to
  // close, and `errno` is saved first because `close` may change it.
  DIR* listing = ::fdopendir(dir);
  if (listing == nullptr) {
    const int error = errno;
    ::close(dir);
    return Err(errno_text(error));
  }
  vintrel::Result<void, std::string> outcome;
  while (outcome) {
    // `readdir` returns null both at the end and on failure; only an `errno` cleared beforehand
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) outcome = Err(errno_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    // Descending into these would walk the same folder again, or empty its parent.
    if (name == "." || name == "..") continue;
    // A directory opened with O_NOFOLLOW cannot be a link swapped in after the listing.
    const int child =
        ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      // The child's contents go first, since `AT_REMOVEDIR` removes only an empty directory. The
      // call closes `child` on every path, so it is not closed here.
      outcome = empty_directory(child);
      if (outcome && ::unlinkat(::dirfd(listing), entry->d_name, AT_REMOVEDIR) != 0) {
        outcome = Err(errno_text(errno));
      }
      continue;
    }
    // These two errors mean the entry is a file or a link, which is unlinked below as itself. Any
    // other, such as a denied permission, stops the walk with part of the tree possibly gone.
    if (errno != ENOTDIR && errno != ELOOP) {
      outcome = Err(errno_text(errno));
      break;
    }
    if (::unlinkat(::dirfd(listing), entry->d_name, 0) != 0 && errno != ENOENT) {
      outcome = Err(errno_text(errno));
    }
  }
  ::closedir(listing);
  return outcome;
}

Outcome minimize_main_window(Call& call) {
  auto window = platform::platform_window_of(call);
  if (!window) return Err(std::move(window).error());
  platform::ShellPlatform& shell = (*window)->platform();
  const std::string label((*window)->label());
  auto minimizable = shell.is_minimizable(label);
  if (!minimizable) return Err(std::move(minimizable).error());
  // A window that refuses minimising is first made minimizable, and it stays so afterwards.
  if (!*minimizable) {
    if (auto set = shell.set_minimizable(label, true); !set) return Err(std::move(set).error());
  }
  if (auto done = shell.minimize_window(label); !done) return Err(std::move(done).error());
  return Json(nullptr);
}

// The border colour follows the window manager's theme here; the switch is read and nothing
// else happens.
Outcome window_border_color_set(Call& call) {
  (void)call.args.get<bool>("dark");
  return Json(nullptr);
}

Outcome app_data_open(Call& call) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  const stdfs::path dir = app_home::app_data_dir();
  // A failed creation is not answered on its own; the command's result depends on the opening that
  // follows.
  std::error_code ignored;
  stdfs::create_directories(dir, ignored);
  if (auto opened = (*handle)->platform().open_path(vintrel::utf8::decode_lossy(dir.string()));
      !opened) {
    return Err(std::string(kOpenDataDirFailed) + opened.error());
  }
  return Json(nullptr);
}

Outcome deliverable_open_path(Call& call) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  platform::ShellPlatform& shell = (*handle)->platform();
  const std::string_view trimmed = vintrel::utf8::trim(call.args.get<std::string>("path"));
  if (trimmed.empty()) return Err(std::string(kEmptyPath));
  std::error_code error;
  // `canonical` needs an existing path and resolves links, so the checks below judge the real
  // target: a link `report.pdf` to `run.sh` counts as `sh` and is revealed, not opened.
  const stdfs::path canonical = stdfs::canonical(stdfs::path(trimmed), error);
  if (error) return Err(std::string(kPathUnreachable) + std::string(trimmed));
  const std::string text = canonical.string();
  if (!vintrel::utf8::is_valid(text)) return Err(std::string(kPathNotUtf8));
  if (stdfs::is_directory(canonical, error)) {
    if (auto opened = shell.open_path(text); !opened) {
      return Err(std::string(kOpenDirFailed) + opened.error());
    }
    return Json(nullptr);
  }
  // Only the last suffix counts, without its dot: `a.tar.gz` gives `gz` and opens, while
  // `Makefile` gives an empty text and is revealed.
  std::string extension = canonical.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (opens_directly(extension)) {
    if (auto opened = shell.open_path(text); !opened) {
      return Err(std::string(kOpenFileFailed) + opened.error());
    }
  } else if (auto revealed = shell.reveal_path(text); !revealed) {
    return Err(std::string(kRevealFailed) + revealed.error());
  }
  return Json(nullptr);
}

// Asks first; on a confirmation removes the whole data folder and starts the program anew. The
// command's success is the restart itself: a restart that fails is answered with its text.
Outcome reset_app_data(Call& call) {
  auto handle = platform::platform_handle_of(call);
  if (!handle) return Err(std::move(handle).error());
  platform::ShellPlatform& shell = (*handle)->platform();
  const bool confirmed = shell.message_dialog(platform::MessageDialog{
      .title = std::string(kResetTitle),
      .message = std::string(kResetMessage),
      .kind = platform::DialogKind::Warning,
      .buttons = platform::DialogButtons::OkCancel,
  });
  if (!confirmed) return Err(std::string(kResetCancelled));
  if (!app_home::home_dir()) return Err(std::string(kResetNoHome));
  // A removal that fails midway skips the restart, so the program keeps running with whatever data
  // is left.
  if (auto removed = remove_tree_no_follow(app_home::app_data_dir()); !removed) {
    return Err(std::string(kResetFailed) + removed.error());
  }
  if (auto restarted = shell.restart(); !restarted) return Err(std::move(restarted).error());
  return Json(nullptr);
}

}  // namespace

bool opens_directly(std::string_view extension) {
  // `PDF` matches as `pdf`, but `.pdf` matches nothing, so callers strip the dot first.
  const std::string lower = vintrel::text::ascii_lower(extension);
  return std::find(kDirectExtensions.begin(), kDirectExtensions.end(), lower) !=
         kDirectExtensions.end();
}

vintrel::Result<void, std::string> remove_tree_no_follow(const stdfs::path& path) {
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return Err(errno_text(errno));
    // A file or a link in the folder's place: only it goes.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
    return {};
  }
  // `empty_directory` takes over `dir` and closes it even when it fails, so it must not be used
  // after this line.
  if (auto emptied = empty_directory(dir); !emptied) return emptied;
  // `rmdir` refuses a folder that is not empty, so a file created here since the walk turns the
  // removal into an error.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
  return {};
}

void register_window_commands(ipc::HandlerRegistry& handlers) {
  (void)handlers.add("app_data_open", app_data_open);
  (void)handlers.add("deliverable_open_path", deliverable_open_path);
  (void)handlers.add("minimize_main_window", minimize_main_window);
  (void)handlers.add("reset_app_data", reset_app_data);
  (void)handlers.add("window_border_color_set", window_border_color_set);
}

}  // namespace kelvane::window_commands
