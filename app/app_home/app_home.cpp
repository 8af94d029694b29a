/*
 * Joins fixed names onto two bases that the engine supplies, the home folder and the application
 * data directory. The Documents paths report an error without a home, while the worktree root
 * falls back to the current directory.
 */
#include "app/app_home/app_home.h"

#include "engine/capabilities/engine_home.h"

namespace kelvane::app_home {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> home_dir() {
  return vintrel::capabilities::user_home_dir();
}

stdfs::path app_data_dir() {
  return vintrel::capabilities::app_data_dir();
}

Result<stdfs::path, AppError> documents_dir() {
  const std::optional<stdfs::path> home = home_dir();
  if (!home) return vintrel::Err(AppError::msg(kNoDocumentsDir));
  return *home / "Documents";
}

Result<stdfs::path, AppError> documents_app_dir() {
  // VINTREL_TRY hands the error of documents_dir() on unchanged.
  VINTREL_TRY(const stdfs::path documents, documents_dir());
  return documents / "kelvane-desktop";
}

stdfs::path worktrees_dir() {
  return app_data_dir() / "worktrees";
}

stdfs::path worktrees_root() {
  return worktrees_root_under(home_dir());
}

// Takes the home as an argument, so the joining rule does not depend on the environment.
stdfs::path worktrees_root_under(const std::optional<stdfs::path>& home) {
  return home.value_or(stdfs::path(".")) / ".kelvane" / "worktrees";
}

stdfs::path providers_json_path() {
  return app_data_dir() / "providers.json";
}

}  // namespace kelvane::app_home
