#include "app/workspace/session_store_link.h"

#include <cstdlib>

#include "app/app_home/app_home.h"

namespace kelvane::workspace {

namespace {
constexpr std::string_view kSessionDbName = "kelvane.db";
}  // namespace

Result<std::unique_ptr<SessionDatabase>, AppError>
AbsentSessionStore::open(const std::filesystem::path& path) {
  return vintrel::Err(
      AppError::msg("no session store in this build; not opening " + path.string()));
}

std::filesystem::path session_db_path() {
  if (const char* engine_home = std::getenv("VINTREL_HOME")) {
    return std::filesystem::path(engine_home) / kSessionDbName;
  }
  return app_home::app_data_dir() / kSessionDbName;
}

}  // namespace kelvane::workspace
