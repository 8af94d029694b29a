#include "app/lib/gui/vintrel_home.h"

#include <system_error>

#include "app/app_home/app_home.h"
#include "app/lib/path_env/process_env.h"

namespace kelvane::gui {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;

constexpr stdfs::perms kHomePermissions = stdfs::perms::owner_all;

// Makes ".vintrel/skills" resolve: kept when it already does, created when it is missing, and
// replaced when it is a link whose target is gone.
Result<void, AppError> ensure_skills_link(const stdfs::path& home) {
  const stdfs::path parent = home / kSkillsLinkParent;
  const stdfs::path link = parent / "skills";
  std::error_code failed;
  if (stdfs::exists(stdfs::status(link, failed))) return {};

  // The lookup failed. A dangling link would make creating the new one fail with "file exists"
  // and stop start-up for good, though nothing of value is lost by replacing it.
  std::error_code not_a_link;
  if (stdfs::is_symlink(stdfs::symlink_status(link, not_a_link))) {
    if (!stdfs::remove(link, failed) && failed) return Err(AppError(failed));
  }
  stdfs::create_directories(parent, failed);
  if (failed) return Err(AppError(failed));
  stdfs::create_directory_symlink(stdfs::path(kSkillsLinkTarget), link, failed);
  if (failed) return Err(AppError(failed));
  return {};
}

}  // namespace

Result<stdfs::path, AppError> prepare_vintrel_home() {
  stdfs::path home = app_home::app_data_dir();
  std::error_code failed;
  // `VINTREL_HOME` is read by children started from any folder: it must not be relative, which
  // it would be when there is no home folder at all.
  if (stdfs::path absolute = stdfs::absolute(home, failed); !failed) home = std::move(absolute);

  for (std::string_view folder : kHomeFolders) {
    stdfs::create_directories(home / folder, failed);
    if (failed) return Err(AppError(failed));
  }
  std::error_code ignored;
  stdfs::permissions(home, kHomePermissions, stdfs::perm_options::replace, ignored);
  if (auto linked = ensure_skills_link(home); !linked) return Err(std::move(linked).error());

  path_env::set_startup_var("VINTREL_HOME", home.native());
  return home;
}

}  // namespace kelvane::gui
