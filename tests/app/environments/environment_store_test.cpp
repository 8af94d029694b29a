// The environments file in the case's own HOME: its exact stored form, the folder rules of
// upsert, the list order, and files that cannot be read.
#include "app/environments/environment_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::environments {
namespace {

namespace stdfs = std::filesystem;
using kelvane::testing::read_file;

// HOME points into a temporary folder before a case calls the store, because path() lies below
// HOME. Every case therefore starts without an environments file.
class EnvironmentStoreTest : public ::testing::Test {
 protected:
  // Writes `text` as the whole environments file.
  void put_file(std::string_view text) const {
    // Goes round save(), so a case can plant text that the store itself would not write, such as
    // broken JSON or unknown keys.
    home_.write(".config/kelvane/environments.json", text);
  }

  // All other fields stay empty. Storing the result over an existing entry therefore clears that
  // entry's scripts, variables and actions.
  static ProjectEnvironment named(std::string project_dir, std::string name) {
    ProjectEnvironment env;
    env.project_dir = std::move(project_dir);
    env.name = std::move(name);
    return env;
  }

  static std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    // Joining name and folder into one string lets a single comparison check the order and tell
    // apart entries whose names differ in case alone.
    for (const ProjectEnvironment& env : list()) names.push_back(env.name + "@" + env.project_dir);
    return names;
  }

  // Must stay above home_env_, whose initializer reads home_.path().
  kelvane::testing::TempDir home_;
  kelvane::testing::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(EnvironmentStoreTest, UpsertStoresUnderTheTrimmedFolderInTheFixedForm) {
  // Blanks around the folder are trimmed before it becomes the key. The blanks in the variable
  // below are stored as they are; trimming its key is left to the moment a script runs.
  ProjectEnvironment env = named("  /a/b \t", "App");
  env.setup.default_text = "npm ci";
  env.setup.linux_text = "make deps";
  env.cleanup.macos = "rm -rf tmp";
  env.variables = {{" TOKEN ", " s3cret "}};
  env.actions = {{"a1", "Test", "npm test"}};

  auto stored = upsert(env);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->project_dir, "/a/b");
  EXPECT_EQ(path(), home_.path() / ".config" / "kelvane" / "environments.json");
  // The text is pinned byte by byte: two-space indent, fixed key order, empty platform texts
  // written out, and no line feed at the end. The folder appears both as the key and inside the
  // entry.
  EXPECT_EQ(read_file(path()), R"({
  "environments": {
    "/a/b": {
      "projectDir": "/a/b",
      "name": "App",
      "setup": {
        "default": "npm ci",
        "macos": "",
        "linux": "make deps",
        "windows": ""
      },
      "cleanup": {
        "default": "",
        "macos": "rm -rf tmp",
        "linux": "",
        "windows": ""
      },
      "variables": [
        {
          "key": " TOKEN ",
          "value": " s3cret "
        }
      ],
      "actions": [
        {
          "id": "a1",
          "name": "Test",
          "command": "npm test"
        }
      ]
    }
  }
})");
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type. Read and write for the owner alone
  // matters because variables can hold secrets in plain text.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // get() compares the key exactly. It neither trims nor drops a trailing slash as a caller might
  // expect after upsert, so look-ups need the project_dir that upsert returned.
  EXPECT_EQ(get("/a/b"), stored.value());
  EXPECT_EQ(get("  /a/b \t"), std::nullopt);
  EXPECT_EQ(get("/a/b/"), std::nullopt);

  // The second upsert replaces the entry as a whole instead of merging: the size stays 1 and the
  // variables stored before are gone.
  auto replaced = upsert(named("/a/b", "Renamed"));
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(load().size(), 1U);
  EXPECT_EQ(get("/a/b")->name, "Renamed");
  EXPECT_TRUE(get("/a/b")->variables.empty());
}

TEST_F(EnvironmentStoreTest, UpsertRefusesFoldersThatAreBlankOrRelative) {
  struct Case {
    std::string_view name;
    std::string project_dir;
    vintrel::i18n::UiText error;
  };
  // Trimming comes before both checks: " \t\n " is reported as empty, and "  app/" as relative.
  // "~/app" is refused too, since the tilde is not expanded here.
  const Case cases[] = {
      {"empty", "", kProjectDirEmpty},
      {"only blanks", " \t\n ", kProjectDirEmpty},
      {"relative", "src/app", kProjectDirNotAbsolute},
      {"relative after trimming", "  app/", kProjectDirNotAbsolute},
      {"home shorthand", "~/app", kProjectDirNotAbsolute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = upsert(named(c.project_dir, "x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
    // A refusal happens before anything is written, so not even an empty file is left behind.
    EXPECT_FALSE(stdfs::exists(path()));
  }
  // The loop compares with the constants and would not notice a changed wording; these two lines
  // pin the text the user sees.
  EXPECT_EQ(std::string(kProjectDirEmpty), "项目目录不能为空");
  EXPECT_EQ(std::string(kProjectDirNotAbsolute), "项目目录须为绝对路径");
}

TEST_F(EnvironmentStoreTest, ListOrdersByLowerCasedNameThenByFolder) {
  struct Case {
    std::string_view name;
    std::string alpha_upper_dir;  // the folder of "Alpha"
    std::string alpha_lower_dir;  // the folder of "alpha"
    std::vector<std::string> expected;
  };
  // "Alpha" and "alpha" are equal once lower-cased, so the folder decides, and swapping the
  // folders swaps the two. "beta" has the smallest folder, /p/0, and still comes last, because the
  // name is compared first.
  const Case cases[] = {
      {"Alpha's folder first", "/p/1", "/p/2", {"Alpha@/p/1", "alpha@/p/2", "beta@/p/0"}},
      {"alpha's folder first", "/p/2", "/p/1", {"alpha@/p/1", "Alpha@/p/2", "beta@/p/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one HOME, so the entries of the previous one have to be cleared.
    ASSERT_TRUE(save({}));
    ASSERT_TRUE(upsert(named("/p/0", "beta")));
    ASSERT_TRUE(upsert(named(c.alpha_upper_dir, "Alpha")));
    ASSERT_TRUE(upsert(named(c.alpha_lower_dir, "alpha")));
    EXPECT_EQ(listed_names(), c.expected);
  }

  // Lower-casing has to reach beyond ASCII: "Éclair" becomes "éclair" and follows "éa" because c
  // comes after a. Compared by its raw bytes, the capital É would sort before é and reverse the
  // two.
  ASSERT_TRUE(save({}));
  ASSERT_TRUE(upsert(named("/u/1", "Éclair")));
  ASSERT_TRUE(upsert(named("/u/2", "éa")));
  ASSERT_TRUE(upsert(named("/u/3", "ab")));
  ASSERT_TRUE(upsert(named("/u/4", "a")));
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"a@/u/4", "ab@/u/3", "éa@/u/2", "Éclair@/u/1"}));
}

TEST_F(EnvironmentStoreTest, DeletingRewritesTheFileWhetherOrNotAnEntryWentAway) {
  // There is neither a file nor an entry yet. Removing still succeeds and leaves a file with an
  // empty object.
  auto deleted = remove("/nothing/here");
  ASSERT_TRUE(deleted) << deleted.error().display();
  EXPECT_EQ(read_file(path()), "{\n  \"environments\": {}\n}");

  ASSERT_TRUE(upsert(named("/a", "A")));
  ASSERT_TRUE(upsert(named("/b", "B")));
  // The slash makes this another key, so nothing goes away, yet the call reports success. A caller
  // cannot tell from the result whether an entry was deleted.
  ASSERT_TRUE(remove("/a/"));
  EXPECT_EQ(load().size(), 2U);
  ASSERT_TRUE(remove("/a"));
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"B@/b"}));
}

TEST_F(EnvironmentStoreTest, AFileThatCannotBeReadCountsAsEmpty) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // One bad field makes the whole file count as empty, not just its entry. A variable needs both
  // key and value, and a repeated object key is refused instead of the last one winning.
  const Case cases[] = {
      {"a variable without value",
       R"({"environments":{"/a":{"projectDir":"/a","variables":[{"key":"K"}]}}})"},
      {"a variable without key",
       R"({"environments":{"/a":{"projectDir":"/a","variables":[{"value":"v"}]}}})"},
      {"a key given twice", R"({"environments":{"/a":{"name":"x","name":"y"}}})"},
      {"not JSON", "{\"environments\": {"},
      {"a name that is not a string", R"({"environments":{"/a":{"name":3}}})"},
      {"environments not an object", R"({"environments":[]})"},
      {"a document that is not an object", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(c.text);
    EXPECT_TRUE(load().empty());
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(get("/a"), std::nullopt);
  }
}

TEST_F(EnvironmentStoreTest, ExtraKeysAreReadPastAndDroppedAtTheNextSave) {
  put_file(R"({"version":2,"environments":{"/a":{"projectDir":"/a","name":"A","color":"red",
    "setup":{"default":"make","beos":"x"},"variables":[{"key":"K","value":"V","secret":true}],
    "actions":[{"id":"1","icon":"play"}]}}})");
  const std::optional<ProjectEnvironment> found = get("/a");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->setup.default_text, "make");
  EXPECT_EQ(found->variables, (std::vector<EnvVar>{{"K", "V"}}));
  // An action may lack its name and command, which then read as empty, unlike a variable, which
  // must have both of its fields.
  EXPECT_EQ(found->actions, (std::vector<EnvAction>{{"1", "", ""}}));

  // Storing any environment rewrites the whole file from the fields the store knows, which is what
  // drops the unknown keys of "/a" as well.
  ASSERT_TRUE(upsert(named("/b", "B")));
  const std::string text = read_file(path());
  for (std::string_view dropped : {"version", "color", "beos", "secret", "icon"}) {
    EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
  }
  EXPECT_EQ(get("/a"), found);
}

TEST_F(EnvironmentStoreTest, AnUnreadableFileIsMovedAsideBeforeItIsReplaced) {
  // Valid JSON, but its variable has no value, so the file counts as empty and the upsert would
  // otherwise wipe out the entry "mine" for good.
  const std::string broken =
      R"({"environments":{"/a":{"name":"mine", "variables":[{"key":"K"}]}}})";
  put_file(broken);
  ASSERT_TRUE(upsert(named("/b", "B")));
  stdfs::path aside = path();
  // += adds the suffix to the file name itself; /= would name a child of the file.
  aside += kCorruptSuffix;
  EXPECT_EQ(read_file(aside), broken);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"B@/b"}));

  // A readable file is replaced in place; the copy beside it stays as it was.
  ASSERT_TRUE(upsert(named("/c", "C")));
  EXPECT_EQ(read_file(aside), broken);
  EXPECT_EQ(load().size(), 2U);
}

TEST_F(EnvironmentStoreTest, AFailedWriteIsReportedAndLeavesNoEnvironment) {
  // The data directory's place is taken by a file, so the folder cannot be made.
  home_.write(".config/kelvane", "not a folder");
  auto refused = upsert(named("/a", "A"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().display().empty());
  // Removing rewrites the file even when there is no such entry, so it runs into the same blocked
  // folder and fails too.
  EXPECT_FALSE(remove("/a"));
  EXPECT_EQ(read_file(home_.path() / ".config" / "kelvane"), "not a folder");
  EXPECT_TRUE(list().empty());
}

TEST(ProjectEnvironmentJson, MissingFieldsReadAsEmptyAndWrongTypesAreRefused) {
  using vintrel::json::Json;
  auto minimal =
      vintrel::json::decode<ProjectEnvironment>(Json::parse(R"({"projectDir":"/x"})"), "env");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(*minimal, ProjectEnvironment{.project_dir = "/x"});
  // Every field is written even when empty, so the output has the same keys whatever the input
  // left out.
  EXPECT_EQ(to_json(*minimal).dump(),
            R"({"projectDir":"/x","name":"","setup":{"default":"","macos":"","linux":"",)"
            R"("windows":""},"cleanup":{"default":"","macos":"","linux":"","windows":""},)"
            R"("variables":[],"actions":[]})");

  struct Case {
    std::string_view name;
    std::string_view text;
  };
  // A missing field is fine but a null one is not: null counts as a wrong type. Each text is valid
  // JSON, so the refusal comes from decode and not from the parser.
  const Case refused[] = {
      {"not an object", R"("env")"},
      {"a null name", R"({"name":null})"},
      {"scripts that are text", R"({"setup":"make"})"},
      {"variables that are an object", R"({"variables":{}})"},
      {"a variable value that is a number", R"({"variables":[{"key":"K","value":1}]})"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(vintrel::json::decode<ProjectEnvironment>(Json::parse(c.text), "env"));
  }
}

}  // namespace
}  // namespace kelvane::environments
