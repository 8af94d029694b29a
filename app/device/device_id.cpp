#include "app/device/device_id.h"

#include <fstream>
#include <sstream>

#include "app/app_home/app_home.h"
#include "app/workspace/project_ids.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::device {

std::string device_id_in(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "device.json";
  {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto stored = vintrel::json::parse_or_discarded(text.str());
    if (stored.is_object()) {
      const auto id = stored.find("device_id");
      if (id != stored.end() && id->is_string()) {
        const std::string_view trimmed = vintrel::utf8::trim(id->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  std::string id = workspace::random_id();
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  vintrel::json::Json record = vintrel::json::Json::object();
  record["device_id"] = id;
  (void)vintrel::capabilities::fs::atomic_replace(file, vintrel::json::dump(record),
                                                  {.mode = 0600});
  return id;
}

std::string device_id() {
  return device_id_in(app_home::app_data_dir());
}

}  // namespace kelvane::device
