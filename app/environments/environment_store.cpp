/*
 * Reads and writes the whole environment map as one JSON document. `read_file` tells an absent
 * file, a readable one and a damaged one apart; `load` turns the first and last into an empty map,
 * while `save` needs the difference to decide whether to move the old file aside. `upsert` and
 * `remove` load, change the map and pass it to `save`, and `get` and `list` move their results out
 * of a freshly loaded copy.
 */
#include "app/environments/environment_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/general_workspace/topic.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::environments {
namespace {

namespace stdfs = std::filesystem;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kFileName = "environments.json";
constexpr std::string_view kEnvironmentsKey = "environments";
// The variables of an environment may hold the user's tokens.
constexpr std::uint32_t kFileMode = 0600;

// What reading the file found: nothing, the environments, or a file that is there but cannot be
// read or parsed (which `load` treats as empty and `save` must not silently overwrite).
struct FileRead {
  bool present = false;
  // Set only together with `present`; an empty map means a valid file without entries.
  std::optional<EnvironmentMap> environments{};
};

std::optional<std::string> read_bytes(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  // An empty file inserts nothing and sets only the failbit of `bytes`, so it still gives an empty
  // string, not `nullopt`.
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

vintrel::Result<EnvironmentMap, vintrel::json::JsonError> parse_file(std::string_view text) {
  VINTREL_TRY(Json doc, vintrel::json::parse_strict(text));
  if (!doc.is_object()) return Err(vintrel::json::invalid_type("$", "an object", doc));
  vintrel::json::ObjectReader file(doc, "$");
  const Json entries = file.value_or<Json>(kEnvironmentsKey, Json::object());
  VINTREL_TRY_VOID(file.status());
  const std::string entries_path = vintrel::json::member_path("$", kEnvironmentsKey);
  if (!entries.is_object()) {
    return Err(vintrel::json::invalid_type(entries_path, "an object", entries));
  }
  EnvironmentMap environments;
  for (const auto& [key, value] : entries.items()) {
    // One entry that does not decode fails the whole file, so no partial map can later be saved
    // over the rest.
    VINTREL_TRY(ProjectEnvironment environment,
                vintrel::json::decode<ProjectEnvironment>(
                    value, vintrel::json::member_path(entries_path, key)));
    // The member name is the key, even if the entry's own "projectDir" differs.
    environments.insert_or_assign(key, std::move(environment));
  }
  return environments;
}

FileRead read_file(const stdfs::path& file) {
  std::error_code failed;
  // `symlink_status` looks at the link itself, so a link whose target is gone counts as present
  // and `save` moves it aside.
  if (!stdfs::exists(stdfs::symlink_status(file, failed))) return {};
  const std::optional<std::string> text = read_bytes(file);
  if (!text) return {.present = true};
  auto parsed = parse_file(*text);
  if (!parsed) return {.present = true};
  return {.present = true, .environments = std::move(parsed).value()};
}

std::string serialise(const EnvironmentMap& environments) {
  Json entries = Json::object();
  for (const auto& [key, environment] : environments) entries[key] = to_json(environment);
  Json file = Json::object();
  file[kEnvironmentsKey] = std::move(entries);
  return vintrel::json::dump_pretty(file);
}

}  // namespace

stdfs::path path() {
  return app_home::app_data_dir() / kFileName;
}

EnvironmentMap load() {
  FileRead read = read_file(path());
  return read.environments ? std::move(*read.environments) : EnvironmentMap{};
}

Result<void, AppError> save(const EnvironmentMap& environments) {
  const stdfs::path file = path();
  std::error_code failed;
  stdfs::create_directories(file.parent_path(), failed);
  if (failed) return Err(AppError(failed));
  // The file is read again because the map from `load` looks the same for a damaged file and an
  // absent one.
  const FileRead existing = read_file(file);
  if (existing.present && !existing.environments) {
    stdfs::path aside = file;
    // `+=` appends to the name, giving "environments.json.corrupt"; `/=` would add a path
    // component.
    aside += kCorruptSuffix;
    stdfs::rename(file, aside, failed);
    if (failed) return Err(AppError(failed));
  }
  auto written =
      vintrel::capabilities::fs::atomic_replace(file, serialise(environments), {.mode = kFileMode});
  if (!written) return Err(AppError::msg(written.error().message()));
  return {};
}

std::optional<ProjectEnvironment> get(std::string_view project_dir) {
  EnvironmentMap environments = load();
  const auto found = environments.find(std::string(project_dir));
  if (found == environments.end()) return std::nullopt;
  return std::move(found->second);
}

std::vector<ProjectEnvironment> list() {
  std::vector<std::pair<std::string, ProjectEnvironment>> keyed;
  for (auto& [key, environment] : load()) {
    // `std::move` is only a cast, so the name is lowered before the pair takes the environment
    // over.
    keyed.emplace_back(general_workspace::unicode_lower(environment.name), std::move(environment));
  }
  // With "API" in /a and "api" in /b both sort as "api", and /a stays first because `load` yields
  // folders in order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProjectEnvironment> sorted;
  sorted.reserve(keyed.size());
  for (auto& [name, environment] : keyed) sorted.push_back(std::move(environment));
  return sorted;
}

Result<ProjectEnvironment, AppError> upsert(ProjectEnvironment environment) {
  const std::string_view trimmed = vintrel::utf8::trim(environment.project_dir);
  if (trimmed.empty()) return Err(AppError::msg(kProjectDirEmpty));
  if (!trimmed.starts_with('/')) return Err(AppError::msg(kProjectDirNotAbsolute));
  // `trimmed` points into the field being assigned, so a separate string is built first. Nothing
  // else is normalised: "/work/app" and "/work/app/" are two keys.
  environment.project_dir = std::string(trimmed);
  EnvironmentMap environments = load();
  environments.insert_or_assign(environment.project_dir, environment);
  VINTREL_TRY_VOID(save(environments));
  return environment;
}

Result<void, AppError> remove(std::string_view project_dir) {
  EnvironmentMap environments = load();
  environments.erase(std::string(project_dir));
  return save(environments);
}

}  // namespace kelvane::environments
