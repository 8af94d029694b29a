/*
 * Exercises the rules file and the approval history on real files below a temporary HOME. Loading
 * and saving put rules through the same cleaning, so the tests compare what goes in with the
 * cleaned rules, and a saved file must load back equal. A missing or spoiled file yields the
 * defaults as a whole. The history tests fill the telemetry database through its own interface
 * first and then read it back through the function under test.
 */
#include "app/permission_rules/permission_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/database.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::permission_rules {
namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;

// VINTREL_HOME is unset for each test, so a value from the developer's shell cannot influence a
// result. `home_` comes first because the HOME setting is initialised from its path.
class PermissionRulesTest : public ::testing::Test {
 protected:
  void write_file(std::string_view text) const {
    stdfs::create_directories(permission_rules_path().parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test calls `load`.
    std::ofstream(permission_rules_path(), std::ios::binary) << text;
  }

  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  kelvane::testing::ScopedEnv engine_home_env_{"VINTREL_HOME", std::nullopt};
};

TEST_F(PermissionRulesTest, TheFileLiesInTheDataFolderWhateverTheEngineHome) {
  // Points the engine home elsewhere, to a folder the expected path must not follow.
  kelvane::testing::ScopedEnv engine_home("VINTREL_HOME", (home_.path() / "engine").string());
  EXPECT_EQ(permission_rules_path(),
            home_.path() / ".config" / "kelvane" / "permission_rules.json");
}

TEST_F(PermissionRulesTest, LoadingFilesOfEveryShape) {
  const PermissionRules defaults = PermissionRules::defaults();
  // The table below uses `defaults` as an expected value, so its content is pinned first.
  // Otherwise an empty default list could pass unnoticed.
  ASSERT_EQ(defaults.safe_commands.size(), 22U);
  EXPECT_EQ(defaults.safe_commands.front(), "ls");
  EXPECT_EQ(defaults.safe_commands.back(), "git branch");
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    PermissionRules expected;
  };
  // Cleaning trims, joins runs of spaces, lowers case, drops forbidden commands and keeps the
  // first of equal rules: `npm  test` from time 10 stays and `NPM test` from 11 goes. An absent
  // key takes its default, but an explicit empty list stays empty. One malformed member discards
  // the whole file, including the valid `pwd` beside it. `python3 manage.py` survives because it
  // names a script, while `python3 -c print(1)` would permit arbitrary code.
  const Case cases[] = {
      {"no file", std::nullopt, defaults},
      {"only safe commands, cleaned",
       R"({"safe_commands":["  LS   -la ", "ls -la", "rm -rf x", "sudo ls"]})",
       {true, {"ls -la"}, {}}},
      {"disabled survives",
       R"({"safe_commands_enabled":false})",
       {false, defaults.safe_commands, {}}},
      {"unknown keys are ignored", R"({"theme":"dark","prefix_rules":[]})", defaults},
      {"prefixes cleaned",
       R"j({"safe_commands":[],"prefix_rules":[
          {"prefix":"Python3    manage.py","created_at":5},
          {"prefix":"python3 -c print(1)","created_at":6},
          {"prefix":"bash","created_at":7},
          {"prefix":"/bin/rm tmp","created_at":8},
          {"prefix":"mkfs.ext4 /dev/disk9","created_at":9},
          {"prefix":"npm  test","created_at":10},
          {"prefix":"NPM test","created_at":11},
          {"prefix":"   ","created_at":12}]})j",
       {true, {}, {{"python3 manage.py", 5}, {"npm test", 10}}}},
      {"a rule without created_at spoils the file",
       R"({"safe_commands":["pwd"],"prefix_rules":[{"prefix":"npm test"}]})", defaults},
      {"a repeated key spoils the file", R"({"safe_commands":["pwd"],"safe_commands":["ls"]})",
       defaults},
      {"a wrong type spoils the file", R"({"safe_commands_enabled":"yes"})", defaults},
      {"a negative time spoils the file",
       R"({"prefix_rules":[{"prefix":"npm test","created_at":-1}]})", defaults},
      {"not JSON", "{", defaults},
      {"not an object", "[]", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With an error code, a folder or file that is not there yet does not throw.
    std::error_code ignored;
    stdfs::remove(permission_rules_path(), ignored);
    if (c.file) write_file(*c.file);
    EXPECT_EQ(load(), c.expected);
    if (c.file) {
      // Cleaning happens in memory only: even a file with rules that were dropped must keep its
      // bytes after a load.
      EXPECT_EQ(kelvane::testing::read_file(permission_rules_path()), *c.file)
          << "load rewrote the file";
    }
  }
}

TEST_F(PermissionRulesTest, InterpreterAndForbiddenRules) {
  struct Case {
    std::string_view rule;
    bool forbidden;
    bool script;
  };
  // In this table a script rule is also a forbidden one, so the second answer marks the exception
  // that lets `python3 manage.py` through the cleaning above. The exception is narrow: `-m` with a
  // module, a bare `.py` without a stem and an interpreter given by path do not qualify.
  const Case cases[] = {
      {"python3 manage.py", true, true},
      {"bash deploy.sh", true, true},
      {"python3 -m http.server", true, false},
      {"node", true, false},
      {"/usr/bin/python3 app.py", true, false},
      {"python3 .py", true, false},
      {"ruby x.rb", true, true},
      {"/bin/rm tmp", true, false},
      {"mkfs.ext4 /dev/disk9", true, false},
      {"git status", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule));
    EXPECT_EQ(is_forbidden_rule_command(c.rule), c.forbidden);
    EXPECT_EQ(is_interpreter_script_rule(c.rule), c.script);
  }
  // Tabs count as white space too, and a run of any length becomes one space.
  EXPECT_EQ(normalize_rule("  Git\t  STATUS  "), "git status");
}

TEST_F(PermissionRulesTest, SavingWritesTheCleanedRulesPrivatelyAndLoadsThemBack) {
  PermissionRules rules;
  rules.safe_commands_enabled = false;
  rules.safe_commands = {"ls", "curl x", "LS"};
  // Of the two spellings of `npm test` the first stays, with its time 1. `sudo make` goes, as do
  // `curl x` and the repeated `LS` above.
  rules.prefix_rules = {{"npm test", 1}, {"Npm   Test", 2}, {"sudo make", 3}};
  auto stored = save(rules);
  ASSERT_TRUE(stored) << stored.error();
  const PermissionRules expected{false, {"ls"}, {{"npm test", 1}}};
  // `save` returns the cleaned rules and not its argument, so a caller can show what was really
  // stored.
  EXPECT_EQ(*stored, expected);
  // Pins the key order, with `safe_commands_enabled` before `safe_commands`, and the missing line
  // break at the end. A sorted writer would swap these two keys.
  EXPECT_EQ(kelvane::testing::read_file(permission_rules_path()),
            "{\n  \"safe_commands_enabled\": false,\n  \"safe_commands\": [\n    \"ls\"\n  ],\n"
            "  \"prefix_rules\": [\n    {\n      \"prefix\": \"npm test\",\n"
            "      \"created_at\": 1\n    }\n  ]\n}");
  struct stat info {};
  ASSERT_EQ(::stat(permission_rules_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_EQ(load(), expected);
  // Saving what load gave changes nothing.
  auto again = save(load());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
}

TEST_F(PermissionRulesTest, SavingReportsAFolderThatCannotBeMade) {
  // A regular file named `.config` blocks the creation of the folder for any user, even one whom
  // permission bits would not stop.
  std::ofstream(home_.path() / ".config") << "a file where the folder belongs";
  auto stored = save(PermissionRules::defaults());
  ASSERT_FALSE(stored);
  EXPECT_FALSE(stored.error().empty());
}

TEST_F(PermissionRulesTest, HistoryIsNewestFirstWithinTheClampedLimit) {
  // The host creates its data folder at start-up; the database file is made on first use.
  stdfs::create_directories(home_.path() / ".config" / "kelvane");
  {
    // The block closes the connection before the history is read, so the rows must come from the
    // database file.
    auto db = telemetry::open_telemetry_db();
    ASSERT_TRUE(db) << db.error().message;
    // All inserts share one transaction, which spares a commit for each row. They become visible
    // to other connections only after `commit` below.
    auto transaction = sqlite::Transaction::begin(*db);
    ASSERT_TRUE(transaction);
    // 205 rows are more than the upper limit of 200, so the clamp can be seen. Their times run
    // from 1000 to 1204. Odd rows fill the optional columns and even rows leave them null.
    for (int i = 0; i < 205; ++i) {
      const bool odd = i % 2 == 1;
      auto written = telemetry::write_row(
          *db,
          "INSERT INTO approval_audit (session_id, call_id, tool, command_name, state, "
          "resolved_by, wait_ms, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          {std::string_view("s1"), std::string_view("c"),
           odd ? telemetry::Value(std::string_view("bash")) : telemetry::Value(nullptr),
           odd ? telemetry::Value(std::string_view("git")) : telemetry::Value(nullptr),
           std::string_view("approved_once"),
           odd ? telemetry::Value(std::string_view("user")) : telemetry::Value(nullptr),
           odd ? telemetry::Value(std::int64_t{40}) : telemetry::Value(nullptr),
           std::int64_t{1000 + i}});
      ASSERT_TRUE(written) << written.error().message;
    }
    ASSERT_TRUE(transaction->commit());
  }
  struct Case {
    std::uint32_t limit;
    std::size_t rows;
  };
  // Limits are clamped to the range 1 to 200: 0 gives one row and 1000 gives 200.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{1000, 200}}) {
    SCOPED_TRACE(c.limit);
    auto items = approval_history(c.limit);
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), c.rows);
    EXPECT_EQ(items->front().ts, 1204);
    // The newest row has time 1204 and the times have no gaps, so the last of n rows has 1205 - n:
    // 1202 for three rows and 1005 for 200.
    EXPECT_EQ(items->back().ts, static_cast<std::int64_t>(1205 - c.rows));
  }
  // Two rows cover both kinds: time 1204 comes from i = 204, which is even and has nulls, and 1203
  // from an odd row with all values.
  auto two = approval_history(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(to_json((*two)[0]), (Json{{"session_id", "s1"},
                                      {"tool", nullptr},
                                      {"command_name", nullptr},
                                      {"state", "approved_once"},
                                      {"resolved_by", nullptr},
                                      {"wait_ms", nullptr},
                                      {"ts", 1204}}));
  // Compares the dumped text, which also fixes the order of the keys.
  EXPECT_EQ(vintrel::json::dump(to_json((*two)[1])),
            R"({"session_id":"s1","tool":"bash","command_name":"git","state":"approved_once",)"
            R"("resolved_by":"user","wait_ms":40,"ts":1203})");
}

TEST_F(PermissionRulesTest, HistoryReportsADatabaseError) {
  // Reading does not create the data folder, so the database cannot be opened, and the error must
  // reach the caller instead of an empty list.
  auto missing = approval_history(10);
  ASSERT_FALSE(missing) << "no data folder, yet rows";
  EXPECT_EQ(missing.error(), "unable to open database file");
  stdfs::create_directories(home_.path() / ".config" / "kelvane");
  {
    auto db = telemetry::open_telemetry_db();
    ASSERT_TRUE(db);
    // SQLite accepts text in an integer column of an ordinary table, so the insert succeeds and
    // the trouble appears only when the row is read.
    ASSERT_TRUE(db->execute("INSERT INTO approval_audit (session_id, call_id, state, ts) "
                            "VALUES ('s', 'c', 'pending', 'not a number')"));
  }
  auto items = approval_history(10);
  ASSERT_FALSE(items);
  EXPECT_FALSE(items.error().empty());
}

}  // namespace
}  // namespace kelvane::permission_rules
