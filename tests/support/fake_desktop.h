// FakeDesktop: an XDG desktop of its own below a test folder: desktop entries, a hicolor icon
// theme with the fixture icon, the user's default applications, and a recorder program that every
// entry starts. The recorder writes where it was started and its arguments to a FIFO, so a test
// waits for a launch on the FIFO instead of on time. It also says whether it was started in a
// process group of its own.
//
//   FakeDesktop desktop(dir.path() / "desktop", test_paths::kLauncherIcon);
//   desktop.add_entry("code.desktop", "code %F", "Icon=fake-code\n");
//   desktop.add_theme_icon("fake-code");
//   for (const auto& var : desktop.environment()) env.push_back(var);  // or apply_to_process()
//   const auto launch = desktop.next_launch();   // {dir, {"code", "/w/app/main.c"}}
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::testing {

class FakeDesktop {
 public:
  struct Launch {
    std::string dir;
    std::vector<std::string> args;  // the entry's Exec arguments after the recorder, expanded
    bool own_group = true;          // it leads a process group of its own
    friend bool operator==(const Launch&, const Launch&) = default;
    // For test failures: the folder, then each argument in brackets.
    friend void PrintTo(const Launch& launch, std::ostream* out) {
      *out << launch.dir << (launch.own_group ? " (own group)" : " (shared group)");
      for (const std::string& arg : launch.args) *out << " [" << arg << "]";
    }
  };

  // Builds the tree below `root`; `icon_png` is the fixture image the icons are copied from.
  FakeDesktop(std::filesystem::path root, const std::filesystem::path& icon_png);

  // An application entry `id` whose Exec line is the recorder followed by `exec_args`, with
  // `extra` (whole lines) added to its group.
  void add_entry(std::string_view id, std::string_view exec_args, std::string_view extra = "");
  // The fixture icon as `name` in the hicolor theme.
  void add_theme_icon(std::string_view name);
  // The fixture icon as a file of its own, for an entry that names its icon by path.
  [[nodiscard]] std::filesystem::path icon_file() const;
  // The user's default application for `mime_type`.
  void set_default(std::string_view mime_type, std::string_view id);

  // XDG_DATA_HOME, XDG_DATA_DIRS, XDG_CONFIG_HOME and XDG_CONFIG_DIRS of this desktop only (the
  // shared MIME database is linked in, since image loading needs it).
  [[nodiscard]] std::vector<std::string> environment() const;
  // Sets the variables of `environment` in this process, before any GIO call reads them.
  void apply_to_process() const;

  // The next start of the recorder; none when no start came within a generous limit.
  [[nodiscard]] std::optional<Launch> next_launch() const;

 private:
  std::filesystem::path root_;
  std::filesystem::path icon_png_;
  std::vector<std::string> defaults_;
};

}  // namespace kelvane::testing
