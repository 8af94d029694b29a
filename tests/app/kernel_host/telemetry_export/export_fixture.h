// The fixture of the export tests: the telemetry fixture's own HOME and VINTREL_HOME with the
// telemetry tables and the application event queue set up, an environment made of a map, and the
// export log as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "app/kernel_host/telemetry/database.h"
#include "app/kernel_host/telemetry_export/export_config.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::telemetry_export {

using Vars = std::map<std::string, std::string>;

inline Environment env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

class ExportTest : public telemetry::TelemetryTest {
 protected:
  void SetUp() override {
    auto db = telemetry::open_telemetry_db();
    ASSERT_TRUE(db) << db.error().message;
    exec(*db, "CREATE TABLE IF NOT EXISTS app_telemetry (dedup_key TEXT PRIMARY KEY, event_id "
              "TEXT NOT NULL, ts INTEGER NOT NULL, account_id TEXT, payload_json TEXT NOT NULL)");
  }

  std::string export_log() const {
    std::ifstream in(dir_.path() / "logs" / "telemetry-export.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

}  // namespace kelvane::telemetry_export
