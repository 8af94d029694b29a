// Capability ids, the capability state file in a real engine home (with crashes and damage), the
// descriptor hash, and the confinement of paths to a root on a real file system.
#include "engine/capabilities/plugins/capability_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vintrel::plugins {
namespace {

using kelvane::testing::read_file;
using kelvane::testing::ScopedEnv;
using kelvane::testing::TempDir;

TEST(CapabilityIds, ThreeLowercaseSegments) {
  struct Case {
    std::string id;
    std::optional<CapabilityId> parsed;
  };
  // A segment may have 64 characters: this string parses as a first segment, and with one more
  // letter, 65 in all, it is refused.
  const std::string longest(64, 'a');
  // Digits may start a segment and a hyphen may end one, as 0b and c- show, but a leading hyphen
  // is refused. Stray slashes are not tidied up, so a//c, a/b/c/ and /a/b/c all fail.
  const Case cases[] = {
      {"official/code-review/review", CapabilityId{"official", "code-review", "review"}},
      {"a/0b/c-", CapabilityId{"a", "0b", "c-"}},
      {longest + "/b/c", CapabilityId{longest, "b", "c"}},
      {longest + "a/b/c", std::nullopt},
      {"Official/x/y", std::nullopt},
      {"a/b", std::nullopt},
      {"a/b/c/d", std::nullopt},
      {"a//c", std::nullopt},
      {"-a/b/c", std::nullopt},
      {"a/-b/c", std::nullopt},
      {"a/b/c/", std::nullopt},
      {"/a/b/c", std::nullopt},
      {"a_b/c/d", std::nullopt},
      {"a.b/c/d", std::nullopt},
      {"a b/c/d", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_capability_id(c.id), c.parsed);
  }
  EXPECT_EQ(readiness_name(CapabilityReadiness::DependencyUnready), "dependency_unready");
  EXPECT_EQ(readiness_name(CapabilityReadiness::SelfDisabled), "self_disabled");
}

// A private engine home for one test. Members are initialised in the order they are declared, so
// dir must stay first: the variable and the file path are both built from it. Destruction runs in
// reverse, so the variable's guard goes before the folder it points at.
struct EngineHome {
  TempDir dir;
  ScopedEnv home{"VINTREL_HOME", dir.path().string()};
  std::filesystem::path file = dir.path() / "plugins" / "installed_capabilities.json";
};

// A complete record in which only the id varies. The braces fill the fields by position, and the
// provider fields stay official and review even for an id such as a/b/c, which the store accepts.
InstalledCapabilityEntry entry(std::string id) {
  return {std::move(id), "official", "review", true, "1.0", std::string(32, 'a'), 1'700'000'000};
}

TEST(CapabilityStateFile, TheFirstUpsertCreatesTheFile) {
  const EngineHome home;
  EXPECT_EQ(installed_capabilities_path(), home.file);
  // A home without a state file reads as the default value, and neither asking for the path nor
  // loading creates the plugins folder.
  EXPECT_EQ(load_installed_capabilities_file(), InstalledCapabilitiesFile{});
  EXPECT_FALSE(std::filesystem::exists(home.dir.path() / "plugins"));

  const auto written = upsert_capability_entry(entry("official/review/report"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(home.file), R"({
  "version": 1,
  "capabilities": {
    "official/review/report": {
      "capability_id": "official/review/report",
      "provider_marketplace": "official",
      "provider_plugin": "review",
      "enabled": true,
      "resolved_plugin_version": "1.0",
      "descriptor_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "added_at": 1700000000
    }
  }
})");
  EXPECT_EQ(load_installed_capabilities_file(), *written);
}

TEST(CapabilityStateFile, RemovingRewritesTheFileAndSaysWhetherItWasThere) {
  const EngineHome home;
  ASSERT_TRUE(upsert_capability_entry(entry("a/b/c")));
  // Removing an unknown id is a success, not an error: existed is false and the returned file
  // still holds the one entry.
  const auto absent = remove_capability_entry("x/y/z");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->existed);
  EXPECT_EQ(absent->file.capabilities.size(), 1U);

  const auto removed = remove_capability_entry("a/b/c");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->existed);
  EXPECT_EQ(read_file(home.file), "{\n  \"version\": 1,\n  \"capabilities\": {}\n}");

  // Even with no file and nothing to remove, the call writes one.
  std::filesystem::remove(home.file);
  const auto from_nothing = remove_capability_entry("a/b/c");
  ASSERT_TRUE(from_nothing);
  EXPECT_TRUE(std::filesystem::exists(home.file));
}

TEST(CapabilityStateFile, ReadsEveryFormAndFault) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads
  };
  // Holds the entry fields except added_at, so that a row can leave that one out, make it negative
  // or follow it with a repeated key.
  const std::string keys =
      R"("capability_id": "a/b/c", "provider_marketplace": "a", "provider_plugin": "b",
         "enabled": false, "resolved_plugin_version": "", "descriptor_hash": "h")";
  const std::string corrupt = "installed_capabilities.json 损坏（不静默清空以保用户意图）：";
  // The version need not be 1, since 7 reads. For a repeated id the earlier value is the bare
  // number 1, no entry at all, yet the file reads because the later one replaces it. Inside an
  // entry a repeated field is an error, whereas an unknown key is ignored even when its own
  // content repeats one.
  const Case cases[] = {
      {"no capabilities", R"({"version": 7})", ""},
      {"an entry", R"({"version": 1, "capabilities": {"a/b/c": {)" + keys + R"(, "added_at": 0}}})",
       ""},
      {"an id twice, the later wins",
       R"({"version": 1, "capabilities": {"a/b/c": 1, "a/b/c": {)" + keys + R"(, "added_at": 0}}})",
       ""},
      {"unknown keys", R"({"version": 1, "x": {"y": 1, "y": 2}})", ""},
      {"no version", R"({"capabilities": {}})", corrupt + "missing field `version` at $"},
      {"an entry without added_at", R"({"version": 1, "capabilities": {"a/b/c": {)" + keys + "}}}",
       corrupt + "missing field `added_at` at $.capabilities.a/b/c"},
      {"a key twice in an entry",
       R"({"version": 1, "capabilities": {"a/b/c": {)" + keys +
           R"(, "added_at": 0, "enabled": true}}})",
       corrupt + "duplicate field `enabled`"},
      {"negative added_at",
       R"({"version": 1, "capabilities": {"a/b/c": {)" + keys + R"(, "added_at": -1}}})",
       corrupt + "number out of range"},
      {"not JSON", "{", corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineHome home;
    home.dir.write("plugins/installed_capabilities.json", c.text);
    const auto file = load_installed_capabilities_file();
    if (c.error.empty()) {
      EXPECT_TRUE(file) << file.error();
      // The assertion below would end the whole test on a row that is meant to read.
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().starts_with(c.error)) << file.error();
  }
}

TEST(CapabilityStateFile, ADamagedFileRefusesEveryWriteAndIsKeptAsideBeforeAnyReplacement) {
  const EngineHome home;
  const std::string damaged = R"({"version": 1, "capabilities": {"a/b/c": {"capabi)";
  home.dir.write("plugins/installed_capabilities.json", damaged);
  // Neither call may treat the unreadable file as empty, because the write that followed would
  // drop the entries the user had. The bytes stay as they were, and no .corrupt copy appears since
  // nothing was replaced.
  EXPECT_FALSE(upsert_capability_entry(entry("a/b/c")));
  EXPECT_FALSE(remove_capability_entry("a/b/c"));
  EXPECT_EQ(read_file(home.file), damaged);
  EXPECT_FALSE(
      std::filesystem::exists(home.dir.path() / "plugins/installed_capabilities.json.corrupt"));

  InstalledCapabilitiesFile fresh;
  fresh.capabilities["x/y/z"] = entry("x/y/z");
  // Saving a whole new state is allowed over a damaged file, and the old bytes are then found
  // under the .corrupt name.
  ASSERT_TRUE(save_installed_capabilities_file(fresh));
  EXPECT_EQ(load_installed_capabilities_file(), fresh);
  EXPECT_EQ(read_file(home.dir.path() / "plugins/installed_capabilities.json.corrupt"), damaged);
}

TEST(CapabilityStateFile, ALeftoverTemporaryFromACrashChangesNothing) {
  const EngineHome home;
  ASSERT_TRUE(upsert_capability_entry(entry("a/b/c")));
  // Half-written temporaries under two name forms: neither may be read in place of the state file
  // or block the next write, which keeps a/b/c and adds d/e/f.
  home.dir.write("plugins/.vintrel-tmp-Zz9Yy8", R"({"version": 1, "capabilities": {"x)");
  home.dir.write("plugins/installed_capabilities.json.tmp", "{");
  const auto file = load_installed_capabilities_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->capabilities.size(), 1U);
  const auto written = upsert_capability_entry(entry("d/e/f"));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(load_installed_capabilities_file(), *written);
  EXPECT_EQ(written->capabilities.size(), 2U);
}

TEST(CapabilityStateFile, ConcurrentWritersKeepEachOthersChanges) {
  const EngineHome home;
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  // Each thread adds a different id to the same file. If two of them started from the same state,
  // the later write would drop the earlier one's entry and the count would end below 8. The
  // results are discarded because the final count also exposes a failed call.
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(
        [i] { (void)upsert_capability_entry(entry("m/p/c" + std::to_string(i))); });
  }
  for (std::thread& writer : writers) writer.join();
  const auto file = load_installed_capabilities_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->capabilities.size(), static_cast<std::size_t>(kWriters));
}

TEST(DescriptorHash, IsTheSortedCompactFormsDigestPrefix) {
  // The literal digests pin the exact serialised text: a change in key order, spacing or number
  // format would make hashes already stored in descriptor_hash stop matching.
  EXPECT_EQ(json_value_hash(json::Json(nullptr)), "74234e98afe7498fb5daf1f36ac2d78a");
  const json::Json ab = json::parse_or_discarded(R"({"a": 1, "b": [true, "x"]})");
  const json::Json ba = json::parse_or_discarded(R"({"b": [true, "x"], "a": 1})");
  EXPECT_EQ(json_value_hash(ab), "63e8063d9dc6f0fd5a24b4706818a165");
  EXPECT_EQ(json_value_hash(ba), json_value_hash(ab));
  EXPECT_NE(json_value_hash(json::parse_or_discarded(R"({"a": 2, "b": [true, "x"]})")),
            json_value_hash(ab));
}

TEST(PathConfinement, ACandidateMustResolveWithinTheRoot) {
  struct Case {
    std::string_view name;
    std::string candidate;  // relative to the temporary folder
    bool within;
  };
  // Names are compared by path component: root-other begins with root as text but lies beside it.
  // In root/inside/../../sibling the first .. returns to root and the second leaves it. Missing
  // paths are judged the same way, so root/new/../../elsewhere is refused too.
  const Case cases[] = {
      {"the root itself", "root", true},
      {"an existing file below", "root/inside/file", true},
      {"not yet existing below", "root/new/deeper/file", true},
      {"trailing separator", "root/inside/", true},
      {"climbing out, existing", "root/inside/../../sibling", false},
      {"climbing out, not existing", "root/new/../../elsewhere", false},
      {"climbing and returning", "root/inside/../inside/file", true},
      {"a sibling sharing the name's start", "root-other", false},
      {"a link pointing outside", "root/out/file", false},
      {"a link pointing inside", "root/in/file", true},
      {"a dangling link out, not existing below it", "root/gone/x", false},
  };
  const TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  dir.write("root/inside/file", "x");
  dir.write("sibling/file", "x");
  dir.write("root-other/file", "x");
  // The files above are written first, because that creates root for the links to stand in. The
  // target of gone does not exist, yet the link must still be followed: taken as just another
  // missing name, root/gone/x would pass as lying below root.
  std::filesystem::create_directory_symlink(dir.path() / "sibling", root / "out");
  std::filesystem::create_directory_symlink(root / "inside", root / "in");
  std::filesystem::create_directory_symlink(dir.path() / "nowhere", root / "gone");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path candidate = dir.path() / c.candidate;
    const auto checked = ensure_within_root(root, candidate);
    EXPECT_EQ(checked.has_value(), c.within);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                "路径越界：\"" + candidate.string() + "\" 不在 \"" + root.string() + "\" 下");
    }
  }
}

TEST(PathConfinement, RelativePathsOnlyAndQuotedInMessages) {
  const TempDir dir;
  EXPECT_EQ(confine_to_root(dir.path(), "a/b"), dir.path() / "a/b");
  // Refused for being absolute, although it names a place inside the root.
  const auto absolute = confine_to_root(dir.path(), dir.path().string() + "/a");
  ASSERT_FALSE(absolute);
  EXPECT_TRUE(absolute.error().starts_with("absolute path \"")) << absolute.error();
  // The first component begins with two dots but is an ordinary name, so the first .. after it
  // returns to the folder and the second leaves it. Its backslash, quote and newline must come out
  // escaped, which keeps the message on one line.
  const auto quoted = ensure_within_root(dir.path(), dir.path() / "..\\\"\n" / ".." / "..");
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().find(R"(/..\\\"\n/../..")"), std::string::npos) << quoted.error();
}

}  // namespace
}  // namespace vintrel::plugins
