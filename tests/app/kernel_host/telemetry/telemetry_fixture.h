// The fixture of the telemetry tests: a temporary folder that is the case's HOME and its
// VINTREL_HOME, so the telemetry's `kelvane.db` lies in it, a manual clock at a fixed wall time,
// the diagnostic lines of the case, and plain-SQL helpers that look at the file without running
// any set-up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "app/sqlite/sqlite.h"
#include "engine/toolkit/clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::telemetry {

class TelemetryTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNowMs = 1'700'000'000'123;

  std::filesystem::path db_path() const { return dir_.path() / "kelvane.db"; }

  // A plain connection that runs no set-up.
  static sqlite::Connection raw(const std::filesystem::path& path) {
    auto db = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db).value();
  }
  sqlite::Connection raw() const { return raw(db_path()); }

  // The rows of a one-column query, NULL shown as "NULL" and integers in decimal.
  static std::vector<std::string> texts(sqlite::Connection& db, sqlite::Sql sql) {
    std::vector<std::string> out;
    auto select = db.prepare(sql);
    EXPECT_TRUE(select) << select.error().message;
    if (!select) return out;
    while (*select->step()) {
      if (select->is_null_at(0)) {
        out.emplace_back("NULL");
      } else if (auto number = select->int_at(0)) {
        out.push_back(std::to_string(*number));
      } else {
        out.push_back(*select->text_at(0));
      }
    }
    return out;
  }

  static std::int64_t number(sqlite::Connection& db, sqlite::Sql sql) {
    const std::vector<std::string> rows = texts(db, sql);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? -1 : std::stoll(rows.front());
  }

  static void exec(sqlite::Connection& db, sqlite::Sql sql) {
    auto done = db.execute(sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  // The column names of `table` in their stored order.
  static std::vector<std::string> columns_of(sqlite::Connection& db, std::string_view table) {
    std::vector<std::string> names;
    auto info = db.prepare("SELECT name FROM pragma_table_info(?1)");
    EXPECT_TRUE(info);
    EXPECT_TRUE(info->bind_text(1, table));
    while (*info->step()) names.push_back(*info->text_at(0));
    return names;
  }

  // Runs `call` three times, each in a fresh database folder, and returns the lines it printed:
  // once where nothing can be opened (the folder is a file), once where the schema upkeep fails
  // (a `tool_telemetry` without the column its index needs), and once on a set-up file holding
  // `seed` where the trigger `refuse_write` refuses the statement with "refused". `after` then
  // looks at that last file.
  std::vector<std::string> failing_calls(const std::function<void()>& call, sqlite::Sql seed,
                                         sqlite::Sql refuse_write,
                                         const std::function<void(sqlite::Connection&)>& after) {
    kelvane::testing::LogCapture logs;
    kelvane::testing::TempDir dir;
    kelvane::testing::ScopedEnv vintrel_home("VINTREL_HOME", dir.path().string());
    {
      const auto file = dir.write("not-a-folder", "");
      kelvane::testing::ScopedEnv unusable("VINTREL_HOME", file.string());
      call();
    }
    sqlite::Connection db = raw(dir.path() / "kelvane.db");
    exec(db, "CREATE TABLE tool_telemetry (call_id TEXT)");
    call();
    exec(db, "DROP TABLE tool_telemetry");
    auto set_up = open_telemetry_db();
    EXPECT_TRUE(set_up) << set_up.error().message;
    exec(db, seed);
    exec(db, refuse_write);
    call();
    after(db);
    return logs.lines();
  }

  kelvane::testing::TempDir dir_;
  kelvane::testing::ScopedEnv home_{"HOME", dir_.path().string()};
  kelvane::testing::ScopedEnv vintrel_home_{"VINTREL_HOME", dir_.path().string()};
  vintrel::ManualClock clock_{vintrel::WallTime(std::chrono::milliseconds(kNowMs))};
  kelvane::testing::LogCapture logs_;
};

}  // namespace kelvane::telemetry
