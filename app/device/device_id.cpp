#include "app/device/device_id.h"

#include <map>
#include <mutex>
#include <optional>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "app/workspace/project_ids.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::device {
namespace {

constexpr std::string_view kFileName = "device.json";

// The id that `text` holds, trimmed; none when it holds no usable one.
std::optional<std::string> stored_id(std::string_view text) {
  const auto stored = vintrel::json::parse_or_discarded(text);
  if (!stored.is_object()) return std::nullopt;
  const auto id = stored.find("device_id");
  if (id == stored.end() || !id->is_string()) return std::nullopt;
  const std::string_view trimmed = vintrel::utf8::trim(id->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string read_or_make(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kFileName;
  if (const auto text = settings_file::read_text(file)) {
    if (auto id = stored_id(*text)) return std::move(*id);
  }
  std::string id = workspace::random_id();
  vintrel::json::Json record = vintrel::json::Json::object();
  record["device_id"] = id;
  // A file without a usable id is kept aside; a failed write leaves the id good for this process.
  (void)settings_file::replace(file, vintrel::json::dump(record),
                               [](std::string_view old) { return stored_id(old).has_value(); });
  return id;
}

}  // namespace

std::string device_id_in(const std::filesystem::path& dir) {
  static std::mutex lock;
  static std::map<std::filesystem::path, std::string> known;
  std::lock_guard guard(lock);
  const auto found = known.find(dir);
  if (found != known.end()) return found->second;
  return known.emplace(dir, read_or_make(dir)).first->second;
}

std::string device_id() {
  return device_id_in(app_home::app_data_dir());
}

}  // namespace kelvane::device
