/*
 * Builds a private XDG tree on disk and reads back what its entries launch. Each entry's Exec line
 * runs one recorder script, which writes its folder, its process group state and its arguments to
 * the FIFO "launches", each ended by a NUL; next_launch reads and splits that stream. The
 * environment has to point at the tree, through environment or apply_to_process, before the
 * desktop lookups under test run.
 */
#include "tests/support/fake_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace kelvane::testing {
namespace {

namespace stdfs = std::filesystem;

// Limits each single poll, so the wait starts afresh after every chunk that arrives.
constexpr int kLaunchLimitMs = 30000;

void write_text(const stdfs::path& file, std::string_view text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

FakeDesktop::FakeDesktop(stdfs::path root, const stdfs::path& icon_png)
    : root_(std::move(root)), icon_png_(icon_png) {
  stdfs::create_directories(root_ / "data" / "applications");
  stdfs::create_directories(root_ / "dirs");
  stdfs::create_directories(root_ / "config-dirs");
  // XDG_DATA_DIRS names only "dirs", so the system's MIME database is reached through this link.
  stdfs::create_directory_symlink("/usr/share/mime", root_ / "dirs" / "mime");
  write_text(root_ / "data" / "icons" / "hicolor" / "index.theme",
             "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n"
             "[48x48/apps]\nSize=48\nContext=Applications\nType=Threshold\n");
  const stdfs::path recorder = root_ / "record-launch.sh";
  // Field 5 of /proc/PID/stat is the process group; the shell alone reads it, since the
  // harness's PATH holds no programs.
  write_text(recorder, "#!/bin/sh\n"
                       "read -r stat < /proc/$$/stat\n"
                       "rest=${stat##*) }; rest=${rest#* }; rest=${rest#* }\n"
                       "if [ \"${rest%% *}\" = \"$$\" ]; then group=own; else group=shared; fi\n"
                       "printf '%s\\0' \"$PWD\" \"$group\" \"$@\" > '" +
                           (root_ / "launches").string() + "'\n");
  stdfs::permissions(recorder, stdfs::perms::owner_all);
  // mkfifo refuses a path that already exists, so each FakeDesktop needs a fresh root.
  if (::mkfifo((root_ / "launches").c_str(), 0600) != 0) std::abort();
  // Makes mimeapps.list exist from the start, naming an entry the constructor does not create.
  set_default("x-kelvane/none", "none.desktop");
}

void FakeDesktop::add_entry(std::string_view id, std::string_view exec_args,
                            std::string_view extra) {
  // `extra` lands after Exec in the same group, and adding an `id` again replaces its file.
  write_text(root_ / "data" / "applications" / std::string(id),
             "[Desktop Entry]\nType=Application\nName=" + std::string(id) +
                 "\nExec=" + (root_ / "record-launch.sh").string() + " " + std::string(exec_args) +
                 "\n" + std::string(extra));
}

void FakeDesktop::add_theme_icon(std::string_view name) {
  const stdfs::path target =
      root_ / "data" / "icons" / "hicolor" / "48x48" / "apps" / (std::string(name) + ".png");
  stdfs::create_directories(target.parent_path());
  stdfs::copy_file(icon_png_, target, stdfs::copy_options::overwrite_existing);
}

stdfs::path FakeDesktop::icon_file() const {
  const stdfs::path target = root_ / "icon-file.png";
  // Later calls return the same path and keep the first copy.
  stdfs::copy_file(icon_png_, target, stdfs::copy_options::skip_existing);
  return target;
}

void FakeDesktop::set_default(std::string_view mime_type, std::string_view id) {
  defaults_.push_back(std::string(mime_type) + "=" + std::string(id));
  std::string list = "[Default Applications]\n";
  for (const std::string& line : defaults_) list += line + "\n";
  // The file is rewritten whole from defaults_, so earlier defaults survive each call.
  write_text(root_ / "config" / "mimeapps.list", list);
}

std::vector<std::string> FakeDesktop::environment() const {
  return {"XDG_DATA_HOME=" + (root_ / "data").string(),
          "XDG_DATA_DIRS=" + (root_ / "dirs").string(),
          "XDG_CONFIG_HOME=" + (root_ / "config").string(),
          "XDG_CONFIG_DIRS=" + (root_ / "config-dirs").string()};
}

void FakeDesktop::apply_to_process() const {
  for (const std::string& var : environment()) {
    // Cuts at the first '=', so a path that contains '=' stays whole.
    const std::size_t equals = var.find('=');
    ::setenv(var.substr(0, equals).c_str(), var.substr(equals + 1).c_str(), 1);
  }
}

std::optional<FakeDesktop::Launch> FakeDesktop::next_launch() const {
  // Opened without waiting: the recorder's own open then waits for this reader, and a FIFO no
  // writer has opened yet is not at its end.
  const int fd = ::open((root_ / "launches").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // A timeout or a failed poll ends the loop, but bytes already read are still parsed below.
    if (::poll(&ready, 1, kLaunchLimitMs) <= 0) break;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // A read of zero bytes counts as the end only when this poll also reported that the writer
    // hung up. Data still in the pipe at that moment is read first, since a positive read goes
    // round the loop again.
    if (got == 0 && (ready.revents & POLLHUP) != 0) break;
    if (got < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  Launch launch;
  std::vector<std::string> parts;
  // Empty arguments are kept as empty parts, while the NUL that ends the last field adds none:
  // "/w", "own" and "code", each followed by a NUL, give three parts, hence dir "/w", own_group
  // true and args {"code"}.
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\0', start);
    parts.push_back(bytes.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The recorder writes the folder and the group before the arguments, so fewer than two parts is
  // not a full record.
  if (parts.size() < 2) return std::nullopt;
  launch.dir = parts[0];
  launch.own_group = parts[1] == "own";
  launch.args.assign(parts.begin() + 2, parts.end());
  return launch;
}

}  // namespace kelvane::testing
