// The fixture of the session-store tests: a temporary folder that is also the case's HOME (with
// VINTREL_HOME cleared), a fresh database path in it, and small helpers that read the file with
// plain SQL, beside the store's own functions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/session_store/database.h"
#include "app/session_store/rows.h"
#include "app/sqlite/sqlite.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_store {

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path db_path(std::string_view name = "kelvane.db") const {
    return dir_.path() / name;
  }

  // A connection through the store (set-up included).
  sqlite::Connection open_store(const std::filesystem::path& path) {
    auto db = open(path);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db).value();
  }
  sqlite::Connection open_store() { return open_store(db_path()); }

  // A plain connection that runs no set-up, for building fixtures and looking at the file.
  static sqlite::Connection raw(const std::filesystem::path& path) {
    auto db = sqlite::Connection::open(path, sqlite::kOpenReadWriteCreate);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(db).value();
  }

  static std::vector<std::string> texts(sqlite::Connection& db, sqlite::Sql sql) {
    std::vector<std::string> out;
    auto select = db.prepare(sql);
    EXPECT_TRUE(select) << select.error().message;
    if (!select) return out;
    while (*select->step()) out.push_back(select->is_null_at(0) ? "NULL" : *select->text_at(0));
    return out;
  }

  static std::int64_t number(sqlite::Connection& db, sqlite::Sql sql) {
    auto select = db.prepare(sql);
    EXPECT_TRUE(select) << select.error().message;
    EXPECT_TRUE(*select->step());
    return *select->int_at(0);
  }

  static SessionRow sample_row(std::string id) {
    SessionRow row;
    row.id = std::move(id);
    row.kind = "project";
    row.working_dir = "/work/app";
    row.name = "修复构建";
    row.created_at = 1700000000000;
    row.updated_at = 1700000000500;
    row.message_count = 2;
    row.permission = "accept_edits";
    row.body = R"({"id":"x"})";
    return row;
  }

  kelvane::testing::TempDir dir_;
  kelvane::testing::ScopedEnv home_{"HOME", dir_.path().string()};
  kelvane::testing::ScopedEnv vintrel_home_{"VINTREL_HOME", std::nullopt};
};

}  // namespace kelvane::session_store
