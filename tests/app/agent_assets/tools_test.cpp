// The table of tools, the adapters' rules, the file discovery and the project helpers, over real
// folders of the case's own.
#include "app/agent_assets/tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json.h"
#include "tests/support/temp_dir.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

// Each row is joined to its home folder in one string, so a single comparison pins the set, the
// order and the folders. The checks by index further down depend on that order.
TEST(ToolTable, ListsTheElevenToolsInOrderWithTheirFolders) {
  const std::vector<ToolSpec> specs = tool_specs();
  std::vector<std::string> ids;
  for (const ToolSpec& spec : specs) ids.push_back(spec.tool + "@" + spec.home_rel);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"kelvane@.config/kelvane", "claude@.claude", "ruroz@.ruroz",
                                      "cursor@.cursor", "vintrel@.vintrel", "kimi-code@.kimi-code",
                                      "zcode@.zcode", "windsurf@.codeium/windsurf", "trae@.trae",
                                      "openclaw@.openclaw", "workbuddy@.workbuddy"}));
  for (const ToolSpec& spec : specs) {
    SCOPED_TRACE(spec.tool);
    EXPECT_EQ(spec.skills_subdir, "skills");
    // No configuration name of the table is one the scan refuses to measure.
    for (const std::string& name : spec.config_files) EXPECT_FALSE(is_sensitive_name(name));
  }
  // The indexes follow the order checked above: 2 is ruroz, 3 is cursor and 0 is kelvane. A new
  // row placed before them shifts these checks.
  EXPECT_EQ(specs[2].commands_subdir, "prompts");
  EXPECT_EQ(specs[3].app_support_dirs, std::vector<std::string>{"Cursor/User"});
  EXPECT_EQ(specs[3].session_note, "仅统计文件体量");
  EXPECT_EQ(specs[0].config_files.size(), 8U);
}

TEST(ToolTable, GivesEachToolItsAdapter) {
  struct Case {
    std::string_view tool;
    SessionCapabilities capabilities;
  };
  // An unknown tool name is a valid argument: it gets an adapter without capabilities, not an
  // error.
  const Case cases[] = {
      {"claude", {true, true, true}},     {"ruroz", {true, true, true}},
      {"kimi-code", {true, true, true}},  {"vintrel", {true, true, true}},
      {"kelvane", {true, true, true}},    {"zcode", {false, false, false}},
      {"cursor", {false, false, false}},  {"trae", {false, false, false}},
      {"unknown", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(adapter_for(c.tool).capabilities(), c.capabilities);
  }
  // The addresses are compared, so both tools must share one adapter object; two equal adapters
  // would fail.
  EXPECT_EQ(&adapter_for("trae"), &adapter_for("cursor"));
}

TEST(ProjectHelpers, NormaliseFlattenAndName) {
  struct Case {
    std::string_view text;
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"C:\\Users\\me\\proj\\", "c:/Users/me/proj", "proj"},
      {"/", "/", "/"},
      {"a/b//", "a/b", "b"},
      {"", "", ""},
      {"/w/app", "/w/app", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ProjectIdentity identity = project_identity_from_path(c.text);
    EXPECT_EQ(identity.path, c.path);
    EXPECT_EQ(identity.name, c.name);
    EXPECT_EQ(identity.origin, ProjectOrigin::from_path);
  }
  // Each colon, backslash and slash becomes its own dash, with no merging: in C:\x/y the colon and
  // the backslash leave two dashes after the C. Unlike in the identity path, the drive letter
  // keeps its case.
  EXPECT_EQ(flatten_project_path("C:\\x/y"), "C--x-y");
  EXPECT_EQ(flatten_project_path("/Users/me/app"), "-Users-me-app");

  std::vector<ToolAssets> tools(2);
  // The folder /a is known to both tools but must come out once, and b has no path, so its key
  // stands in the list. The expected order is that of first appearance; a plain byte sort would
  // put /c before b.
  tools[0].usage.projects = {{"/a", "a", "/a", 2}, {"b", "b", std::nullopt, 1}};
  tools[1].usage.projects = {{"/c", "c", "/c", 3}, {"/a", "a", "/a", 1}};
  EXPECT_EQ(known_projects_of(tools), (std::vector<std::string>{"/a", "b", "/c"}));
}

TEST(SensitiveNames, AreRecognisedIgnoringCase) {
  struct Case {
    std::string_view name;
    bool sensitive;
  };
  // The cases mark the edges of the rule: the dot is part of the match, so env and key pass while
  // .env and .pem do not. An extension counts only at the end of the name, so a.pem.txt passes
  // too.
  const Case cases[] = {
      {".env", true},
      {".ENV.local", true},
      {"auth.json", true},
      {"Token.json", true},
      {"credentials.json", true},
      {".credentials.json", true},
      {".netrc", true},
      {"server.PEM", true},
      {"id.key", true},
      {"settings.json", false},
      {"a.pem.txt", false},
      {".pem", true},
      {"key", false},
      {"env", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sensitive_name(c.name), c.sensitive);
  }
}

TEST(Discovery, ListsRegularFilesOnlyWithoutSecretsOrLinks) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  (void)dir.write("root/a.JSONL", "1");
  (void)dir.write("root/p/b.jsonl", "22");
  (void)dir.write("root/p/deep/c.jsonl", "333");
  (void)dir.write("root/a.jsonl.bak", "x");
  (void)dir.write("root/noext", "x");
  (void)dir.write("root/auth.json", "secret");
  (void)dir.write("root/.env/inside.jsonl", "secret");
  (void)dir.write("outside/d.jsonl", "x");
  // Both links lie inside the root but lead to a file outside it. Following either one would add
  // d.jsonl to the result.
  fs::create_symlink(dir.path() / "outside/d.jsonl", root / "link.jsonl");
  fs::create_directory_symlink(dir.path() / "outside", root / "linked");

  std::map<std::string, std::pair<std::string, std::uint64_t>> found;
  // The extension is given without its dot and matches in any case, so a.JSONL is found. Only the
  // last extension counts, which leaves out a.jsonl.bak.
  for (const FileMeta& file : discover_files(root, {"jsonl"})) {
    // A file directly in the root has no top folder and is shown as "-"; p/deep/c.jsonl still
    // reports p, the first folder below the root.
    found[fs::relative(file.path, root).string()] = {file.top_dir.value_or("-"), file.size};
  }
  EXPECT_EQ(found,
            (std::map<std::string, std::pair<std::string, std::uint64_t>>{
                {"a.JSONL", {"-", 1}}, {"p/b.jsonl", {"p", 2}}, {"p/deep/c.jsonl", {"p", 3}}}));
  // An empty extension list means no filter by extension, but auth.json, everything below .env and
  // both links stay out.
  EXPECT_EQ(discover_files(root, {}).size(), 5U);  // the three, the backup and noext
  // A root that does not exist gives an empty list, so callers need not test for the folder first.
  EXPECT_TRUE(discover_files(dir.path() / "missing", {}).empty());
}

TEST(Adapters, PlaceSessionsAndSubordinatesByTheirFolders) {
  testing::TempDir dir;
  const fs::path kimi = dir.path() / "sessions";
  (void)dir.write("sessions/wd_app_0123456789ab/s1/agents/main/x.jsonl", "");
  (void)dir.write("sessions/wd_app_0123456789ab/s1/x.jsonl", "");
  std::map<std::string, std::pair<bool, std::string>> roles;
  for (const SessionRef& ref : adapter_for("kimi-code").discover_sessions(kimi, {"jsonl"})) {
    // The file under agents/main is the session's own, while the one directly in s1 counts as
    // subordinate. Both carry s1 as their family, which ties them together.
    roles[fs::relative(ref.path, kimi).string()] = {ref.is_subagent, ref.family_hint.value_or("")};
    EXPECT_EQ(ref.top_dir, "wd_app_0123456789ab");
    // No working directory is passed, so the project must come from the folder:
    // wd_app_0123456789ab without its prefix and its last part leaves app.
    const auto project = adapter_for("kimi-code").resolve_project(std::nullopt, ref);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, "app");
    EXPECT_EQ(project->origin, ProjectOrigin::kimi_folder);
  }
  EXPECT_EQ(roles, (std::map<std::string, std::pair<bool, std::string>>{
                       {"wd_app_0123456789ab/s1/agents/main/x.jsonl", {false, "s1"}},
                       {"wd_app_0123456789ab/s1/x.jsonl", {true, "s1"}}}));

  const fs::path claude = dir.path() / "projects";
  (void)dir.write("projects/-w-app/s.jsonl", "");
  (void)dir.write("projects/-w-app/s/subagents/a.jsonl", "");
  std::size_t subordinate = 0;
  for (const SessionRef& ref : adapter_for("claude").discover_sessions(claude, {"jsonl"})) {
    // Of the two files only the one below the subagents folder counts as subordinate.
    subordinate += ref.is_subagent ? 1 : 0;
  }
  EXPECT_EQ(subordinate, 1U);
}

TEST(Adapters, TellUserMessagesApart) {
  struct Case {
    std::string_view tool;
    std::string_view line;
    bool user;
  };
  // The sign of a user message differs by tool. For vintrel the key alone is enough, even with a
  // null value; for kelvane the role is compared with its case, so "user" does not count. The
  // zcode line equals the first claude line and is still refused, because the adapter decides and
  // not the text.
  const Case cases[] = {
      {"claude", R"({"type":"user"})", true},
      {"claude", R"({"type":"assistant"})", false},
      {"ruroz", R"({"type":"response_item","payload":{"type":"message","role":"user"}})", true},
      {"ruroz", R"({"type":"response_item","payload":{"type":"message","role":"assistant"}})",
       false},
      {"kimi-code", R"({"type":"turn.prompt"})", true},
      {"vintrel", R"({"user":null})", true},
      {"vintrel", R"({"assistant":"x"})", false},
      {"kelvane", R"({"role":"User"})", true},
      {"kelvane", R"({"role":"user"})", false},
      {"zcode", R"({"type":"user"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.line));
    EXPECT_EQ(adapter_for(c.tool).is_user_event(Json::parse(c.line)), c.user);
  }
}

TEST(Adapters, GroupRurozForksIntoTheFirstSession) {
  const SessionAdapter& ruroz = adapter_for("ruroz");
  // Each entry leads from a fork to the session it came from, so c goes to b and then to a. The
  // session a has no entry, which ends the walk there.
  const std::map<std::string, std::string, std::less<>> chain{{"b", "a"}, {"c", "b"}};
  const std::map<std::string, std::string, std::less<>> cycle{{"x", "y"}, {"y", "x"}};
  const SessionRef ref{"/s/file.jsonl", std::nullopt, std::nullopt, 0, false};
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(ruroz.family_of(FamilyInput{id, std::nullopt}, ref, chain), "a");
  }
  // 64 steps round a cycle of two end where they began.
  EXPECT_NE(ruroz.family_of(FamilyInput{"x", std::nullopt}, ref, cycle),
            ruroz.family_of(FamilyInput{"y", std::nullopt}, ref, cycle));
  // Without any family input the file's own path serves as the family, so such a file is grouped
  // with no other.
  EXPECT_EQ(ruroz.family_of(std::nullopt, ref, chain), "/s/file.jsonl");
  SessionFileScan scan;
  scan.thread_source = "subagent";
  EXPECT_TRUE(ruroz.classify_role(ref, scan));
  EXPECT_FALSE(ruroz.classify_role(ref, SessionFileScan{}));
}

TEST(Adapters, ReadVintrelProjectsFromTheMetaFile) {
  testing::TempDir dir;
  (void)dir.write("sessions/p/a.jsonl", "");
  (void)dir.write("sessions/p/a.meta", R"({"working_dir":"/w/shop/"})");
  (void)dir.write("sessions/p/b.jsonl", "");
  (void)dir.write("sessions/p/b.meta", "not json");
  const SessionAdapter& vintrel = adapter_for("vintrel");
  std::map<std::string, std::string> projects;
  for (const SessionRef& ref : vintrel.discover_sessions(dir.path() / "sessions", {"jsonl"})) {
    // The directory passed in must lose against the meta file beside the session. For b.jsonl the
    // meta text does not parse, and the project falls back to the folder name p, still not to
    // /ignored.
    const auto project = vintrel.resolve_project("/ignored", ref);
    ASSERT_TRUE(project);
    projects[ref.path.filename().string()] = project->key();
  }
  EXPECT_EQ(projects,
            (std::map<std::string, std::string>{{"a.jsonl", "/w/shop"}, {"b.jsonl", "p"}}));
}

}  // namespace
}  // namespace kelvane::agent_assets
