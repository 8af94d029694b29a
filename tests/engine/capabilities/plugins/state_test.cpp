// The plugin home and its state files in real folders: paths, names and keys, reading every form
// and fault, the exact text written, and what a crash or a damaged file leaves behind.
#include "engine/capabilities/plugins/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::plugins {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

// Directory iteration has no set order, so the names are sorted to let a test compare them with a
// literal list. Hidden entries are listed too, which is how a stray temporary would show up. The
// folder must exist, since the iterator throws otherwise.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only path values are compared here, so neither `/e` nor `/p` has to exist.
TEST(PluginHome, PathsFollowTheEngineHome) {
  const ScopedEnv home("VINTREL_HOME", "/e");
  EXPECT_EQ(plugin_home(), std::filesystem::path("/e/plugins"));
  EXPECT_EQ(marketplaces_file_path(), std::filesystem::path("/e/plugins/marketplaces.json"));
  EXPECT_EQ(marketplaces_dir(), std::filesystem::path("/e/plugins/marketplaces"));
  EXPECT_EQ(installed_plugins_file_path(),
            std::filesystem::path("/e/plugins/installed_plugins.json"));
  // User scope has no folder below a project, hence no path at all rather than an empty one.
  // Project and Local share `.kelvane/plugins`, but Local sits one level deeper in `local`, so
  // their two state files never collide.
  EXPECT_EQ(scope_plugins_dir("/p", InstallScope::User), std::nullopt);
  EXPECT_EQ(scope_plugins_dir("/p", InstallScope::Project),
            std::filesystem::path("/p/.kelvane/plugins"));
  EXPECT_EQ(scope_installed_plugins_file_path("/p", InstallScope::Local),
            std::filesystem::path("/p/.kelvane/plugins/local/installed_plugins.json"));
  EXPECT_EQ(scope_installed_plugins_file_path("/p", InstallScope::User), std::nullopt);
}

TEST(PluginHome, NamesAreSanitisedAndKeyed) {
  struct Case {
    std::string_view text;
    std::string_view sanitised;
  };
  // Each byte outside letters, digits, `_` and `-` becomes one dash, with no trimming and no
  // merging: " x " gives "-x-". The replacement works on bytes, not characters, so two Chinese
  // characters of three UTF-8 bytes each give six dashes. Since `@` is replaced as well, a
  // sanitised name cannot contain the separator that `plugin_key` puts between plugin and
  // marketplace.
  const Case cases[] = {
      {"", ""},
      {"Code_Review-2", "Code_Review-2"},
      {"my plugin.v2", "my-plugin-v2"},
      {"a--b", "a--b"},
      {" x ", "-x-"},
      {"审查", "------"},
      {"a/b@c", "a-b-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(marketplace::sanitize_name(c.text), c.sanitised);
  }
  EXPECT_EQ(plugin_key("review", "official"), "review@official");
}

// `dir` has to stay the first member, because the initialisers of the two paths read it and
// members are initialised in declaration order. The paths are only computed: the `plugins` folder
// does not exist until a test or a save writes into it.
struct StateFolder {
  TempDir dir;
  std::filesystem::path installed = dir.path() / "plugins" / "installed_plugins.json";
  std::filesystem::path marketplaces = dir.path() / "plugins" / "marketplaces.json";
};

TEST(PluginStateFiles, AMissingFileReadsAsEmptyAndCreatesNothing) {
  const StateFolder folder;
  EXPECT_EQ(state::load_installed_plugins_file(folder.installed), InstalledPluginsFile{});
  EXPECT_EQ(state::load_marketplaces_file(folder.marketplaces), MarketplacesFile{});
  // Checked after both loads, so it covers each of them: reading must not even create the parent
  // folder.
  EXPECT_FALSE(std::filesystem::exists(folder.dir.path() / "plugins"));
}

TEST(PluginStateFiles, InstalledPluginsReadEveryFormAndFault) {
  struct Case {
    std::string_view name;
    // Owns its text, because many cases are concatenated at run time and a view of such a
    // temporary would dangle.
    std::string text;
    std::string_view cause;  // empty: reads
  };
  // The four keys an entry cannot do without, left without braces so that a case can append more
  // keys, such as `, "scope": "global"`, before closing the object.
  const std::string entry =
      R"("marketplace": "m", "plugin": "p", "plugin_dir": "installed/m/p", "installed_at": "t")";
  // Repeated keys are judged by where they stand. Inside an unknown key's value, or as a plugin
  // key in the `plugins` map, they are accepted; for a known field of the file or of an entry they
  // are an error. The out-of-range version, 4294967296, is 2^32, one more than an unsigned 32-bit
  // number can hold.
  const Case cases[] = {
      {"only the version", R"({"version": 1})", ""},
      {"defaults of an entry", R"({"version": 1, "plugins": {"p@m": {)" + entry + "}}}", ""},
      {"object form of a scope",
       R"({"version": 1, "plugins": {"p@m": {)" + entry + R"(, "scope": {"project": null}}}})", ""},
      {"unknown keys", R"({"version": 1, "extra": {"a": 1, "a": 2}, "plugins": {}})", ""},
      {"a plugin key twice",
       R"({"version": 1, "plugins": {"p@m": {)" + entry + R"(}, "p@m": {)" + entry + "}}}", ""},
      {"an empty object", "{}", "missing field `version` at $"},
      {"the version twice", R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {"a key twice in an entry",
       R"({"version": 1, "plugins": {"p@m": {)" + entry + R"(, "plugin": "q"}}})",
       "duplicate field `plugin`"},
      {"an entry without its folder",
       R"({"version": 1, "plugins": {"p@m": {"marketplace": "m", "plugin": "p", "installed_at": "t"}}})",
       "missing field `plugin_dir` at $.plugins.p@m"},
      {"an unknown scope",
       R"({"version": 1, "plugins": {"p@m": {)" + entry + R"(, "scope": "global"}}})",
       "unknown variant `global`, expected one of `user`, `project`, `local`"},
      {"a version out of range", R"({"version": 4294967296})", "number out of range at $.version"},
      {"enabled as text",
       R"({"version": 1, "plugins": {"p@m": {)" + entry + R"(, "enabled": "yes"}}})",
       "invalid type at $.plugins.p@m.enabled"},
      {"not JSON", R"({"version": 1,)", "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for every case keeps one case's file from being seen by the next.
    const StateFolder folder;
    folder.dir.write("plugins/installed_plugins.json", c.text);
    const auto file = state::load_installed_plugins_file(folder.installed);
    // Cases that read are checked for success only; the values that defaults produce are checked
    // in the next test.
    if (c.cause.empty()) {
      EXPECT_TRUE(file) << file.error().message();
      continue;
    }
    ASSERT_FALSE(file);
    // The context must match in full, path included, while the cause is searched for the listed
    // part, so a case need not spell out the rest of the parser's message.
    EXPECT_EQ(file.error().context, "parse " + folder.installed.string());
    EXPECT_NE(file.error().cause.find(c.cause), std::string::npos) << file.error().cause;
  }
}

TEST(PluginStateFiles, AnEntryReadsWithDefaultsAndIsWrittenWithEveryKey) {
  const StateFolder folder;
  // The input is deliberately untidy: plugin keys out of order, unknown keys at both levels, a
  // repeated name in `user_removed`, and one entry with its optional keys missing.
  folder.dir.write("plugins/installed_plugins.json", R"({"version": 3, "unknown": true,
    "plugins": {"z@m": {"marketplace": "m", "plugin": "z", "plugin_dir": "/abs/z",
                        "installed_at": "2026-01-02T03:04:05+00:00", "note": 1},
                "a@m": {"marketplace": "m", "plugin": "a", "plugin_dir": "marketplaces/m",
                        "installed_at": "t", "scope": "local", "enabled": false, "version": "1"}},
    "user_removed": ["y@m", "b@m", "y@m"]})");
  auto file = state::load_installed_plugins_file(folder.installed);
  ASSERT_TRUE(file) << file.error().message();
  // A reference into the loaded map, valid only until `plugins` is cleared further down.
  const InstalledPluginEntry& z = file->plugins.at("z@m");
  EXPECT_EQ(z.scope, InstallScope::User);
  EXPECT_TRUE(z.enabled);
  EXPECT_EQ(z.version, std::nullopt);
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, *file));
  // Saving normalises the file. Entries come out in key order, unknown keys are dropped, defaults
  // are spelled out with `null` for the absent version, and `y@m, b@m, y@m` becomes the sorted
  // `b@m, y@m`. The version stays 3 as read, and no line feed ends the text.
  EXPECT_EQ(read_file(folder.installed), R"({
  "version": 3,
  "plugins": {
    "a@m": {
      "marketplace": "m",
      "plugin": "a",
      "plugin_dir": "marketplaces/m",
      "installed_at": "t",
      "scope": "local",
      "enabled": false,
      "version": "1"
    },
    "z@m": {
      "marketplace": "m",
      "plugin": "z",
      "plugin_dir": "/abs/z",
      "installed_at": "2026-01-02T03:04:05+00:00",
      "scope": "user",
      "enabled": true,
      "version": null
    }
  },
  "user_removed": [
    "b@m",
    "y@m"
  ]
})");

  file->user_removed.clear();
  file->plugins.clear();
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, *file));
  // The two empty collections differ: `user_removed` disappears from the text, whereas `plugins`
  // stays as `{}`.
  EXPECT_EQ(read_file(folder.installed), "{\n  \"version\": 3,\n  \"plugins\": {}\n}");
}

TEST(PluginStateFiles, MarketplacesRoundTripInKeyOrder) {
  const StateFolder folder;
  MarketplacesFile file;
  // Inserted before "alpha" so that the expected text proves the ordering by key. `version` is not
  // set here, so the 1 in the output is the default.
  file.marketplaces["zeta"] = {"https://h/z.git", "2026-01-01T00:00:00.123+00:00", "abc", {}};
  file.marketplaces["alpha"] = {"git@h:a.git", "t", "def", {"b", "a"}};
  ASSERT_TRUE(state::save_marketplaces_file(folder.marketplaces, file));
  EXPECT_EQ(read_file(folder.marketplaces), R"({
  "version": 1,
  "marketplaces": {
    "alpha": {
      "source": "git@h:a.git",
      "added_at": "t",
      "git_commit": "def",
      "plugins": [
        "b",
        "a"
      ]
    },
    "zeta": {
      "source": "https://h/z.git",
      "added_at": "2026-01-01T00:00:00.123+00:00",
      "git_commit": "abc",
      "plugins": []
    }
  }
})");
  // The plugin list keeps its given order, "b" before "a", unlike `user_removed` in the other
  // file; sorting it would break this comparison.
  EXPECT_EQ(state::load_marketplaces_file(folder.marketplaces), file);

  folder.dir.write("plugins/marketplaces.json",
                   R"({"version": 1, "marketplaces": {"a": {"source": "s", "added_at": "t"}}})");
  const auto missing = state::load_marketplaces_file(folder.marketplaces);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().cause.find("missing field `git_commit`"), std::string::npos);
}

TEST(PluginStateFiles, APathWithoutFolderIsRefusedAndWritesNothing) {
  // A bare file name has an empty parent path, which leaves no folder to put the temporary in.
  const auto written = state::write_atomic("state.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "path has no parent directory: state.json");
  // The name is relative, so this looks in the working directory of the test run.
  EXPECT_FALSE(std::filesystem::exists("state.json"));
}

TEST(PluginStateFiles, ALeftoverTemporaryFromACrashChangesNothing) {
  const StateFolder folder;
  InstalledPluginsFile file;
  file.plugins["p@m"] = {"m", "p", "installed/m/p", "t", InstallScope::User, true, "1"};
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, file));
  // A writer that died before its rename left its half-written temporary beside the file.
  folder.dir.write("plugins/.vintrel-tmp-a1B2c3", R"({"version": 1, "plugins": {"q@m")");
  EXPECT_EQ(state::load_installed_plugins_file(folder.installed), file);

  // The content has to change here, otherwise the load below could not tell a completed save from
  // one that did nothing.
  file.plugins.erase("p@m");
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, file));
  EXPECT_EQ(state::load_installed_plugins_file(folder.installed), file);
  // The leftover stays where it was, and the save leaves no temporary of its own behind.
  EXPECT_EQ(folder_names(folder.installed.parent_path()),
            (std::vector<std::string>{".vintrel-tmp-a1B2c3", "installed_plugins.json"}));
}

TEST(PluginStateFiles, ADamagedFileIsKeptAsideBeforeItIsReplaced) {
  const StateFolder folder;
  // Cut off in the middle of a key, as an interrupted write would leave it.
  const std::string damaged = R"({"version": 1, "plugins": {"p@m": {"marke)";
  folder.dir.write("plugins/installed_plugins.json", damaged);
  // Reading never resets it.
  EXPECT_FALSE(state::load_installed_plugins_file(folder.installed));
  EXPECT_EQ(read_file(folder.installed), damaged);
  EXPECT_EQ(folder_names(folder.installed.parent_path()),
            (std::vector<std::string>{"installed_plugins.json"}));

  // Saving is what moves the damaged text out of the way: it ends up under `.corrupt` and the new
  // file takes its place.
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, InstalledPluginsFile{}));
  EXPECT_EQ(state::load_installed_plugins_file(folder.installed), InstalledPluginsFile{});
  EXPECT_EQ(read_file(folder.dir.path() / "plugins/installed_plugins.json.corrupt"), damaged);

  // A second damaged file never replaces the first one kept aside; a readable one is not kept.
  folder.dir.write("plugins/installed_plugins.json", "[]");
  // `[]` is valid JSON but not a state file, so it counts as damaged and goes to `.corrupt.2`, the
  // first name being taken. The second save then finds a readable file and keeps nothing, which
  // the folder listing below confirms.
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, InstalledPluginsFile{}));
  ASSERT_TRUE(state::save_installed_plugins_file(folder.installed, InstalledPluginsFile{}));
  EXPECT_EQ(read_file(folder.dir.path() / "plugins/installed_plugins.json.corrupt"), damaged);
  EXPECT_EQ(read_file(folder.dir.path() / "plugins/installed_plugins.json.corrupt.2"), "[]");
  EXPECT_EQ(folder_names(folder.installed.parent_path()),
            (std::vector<std::string>{"installed_plugins.json", "installed_plugins.json.corrupt",
                                      "installed_plugins.json.corrupt.2"}));
}

TEST(PluginStateFiles, AFileThatCannotBeKeptAsideIsNotReplaced) {
  const StateFolder folder;
  // A name so long that no ".corrupt" name can be made of it.
  const std::string name = std::string(245, 'm') + ".json";
  // The name has 245 + 5 = 250 bytes, which fits the usual limit of 255 for a file name; adding
  // the 8 bytes of ".corrupt" makes 258, which does not.
  const auto path = folder.dir.write("plugins/" + name, "{");
  const auto saved = state::save_marketplaces_file(path, MarketplacesFile{});
  ASSERT_FALSE(saved);
  // The save must fail at the step of keeping the old file aside, before anything is replaced, so
  // the damaged text remains the only copy and is still intact.
  EXPECT_TRUE(saved.error().context.starts_with("keep aside ")) << saved.error().message();
  EXPECT_EQ(read_file(path), "{");
}

}  // namespace
}  // namespace vintrel::plugins
