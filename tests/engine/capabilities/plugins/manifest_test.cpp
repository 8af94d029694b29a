// Plugin manifests in real plugin folders: where the manifest is found, every way it fails to
// read, paths that would leave the plugin root, the asset paths, the inline hooks as the hook
// runner takes them, and the serialised capability records the descriptor hash is taken over.
#include "engine/capabilities/plugins/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/plugins/capability_state.h"
#include "engine/toolkit/json.h"
#include "tests/engine/capabilities/plugins/root_folder.h"

namespace vintrel::plugins {
namespace {

// The candidate tried first; .claude-plugin/plugin.json comes second and a bare plugin.json last.
constexpr std::string_view kFirst = ".vintrel-plugin/plugin.json";

struct PluginRoot : RootFolder {
  PluginRoot() : RootFolder("plugin") {}
};

// Loads a manifest that the test expects to be readable. ASSERT_TRUE cannot stand in a function
// that returns a value, so a failure is recorded and an empty manifest goes back, letting the
// caller run on. The streamed message is evaluated only on failure, so error() is not called on
// success.
PluginManifest loaded(const PluginRoot& plugin) {
  auto manifest = load_plugin_manifest(plugin.root);
  EXPECT_TRUE(manifest) << manifest.error().message();
  return manifest ? *manifest : PluginManifest{};
}

TEST(PluginManifest, TheFirstCandidateThatExistsIsTheOneRead) {
  struct Case {
    std::vector<std::string_view> present;
    std::optional<std::string> name;
  };
  // A folder with no candidate is no error: it loads as a manifest without a name.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"plugin.json"}, "plugin.json"},
      {{"plugin.json", ".claude-plugin/plugin.json"}, ".claude-plugin/plugin.json"},
      {{"plugin.json", ".claude-plugin/plugin.json", kFirst}, std::string(kFirst)},
      {{".claude-plugin/plugin.json", kFirst}, std::string(kFirst)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    const PluginRoot plugin;
    for (std::string_view file : c.present) {
      // Each file carries its own path as its name, so the loaded name tells which one was read.
      // The rows write the least preferred file first, so creation order cannot explain the
      // result.
      plugin.write(file, R"({"name": ")" + std::string(file) + R"("})");
    }
    EXPECT_EQ(loaded(plugin).name, c.name);
  }
}

TEST(PluginManifest, AFaultyFirstCandidateFailsWithoutConsultingTheOthers) {
  const PluginRoot plugin;
  // This readable manifest stands last in the order; it must not hide the fault in the first
  // candidate.
  plugin.write("plugin.json", R"({"name": "valid"})");
  plugin.write(kFirst, "{not json");
  const auto broken = load_plugin_manifest(plugin.root);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().context, "parse " + (plugin.root / kFirst).string());

  std::filesystem::remove(plugin.root / kFirst);
  // A folder of that name still counts as an existing candidate, and the failure then moves from
  // parsing to reading, as the context shows.
  std::filesystem::create_directory(plugin.root / kFirst);
  const auto folder = load_plugin_manifest(plugin.root);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().context, "read " + (plugin.root / kFirst).string());
  EXPECT_FALSE(folder.error().cause.empty());
}

TEST(PluginManifest, EachFaultMakesTheWholeManifestUnreadable) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view cause;  // a part of the reader's error
  };
  // The hooks rows all end in this one message at $.hooks, without a deeper path and even for a
  // repeated key, because the field as a whole either fits one of its forms or none. Faults in
  // capabilities, by contrast, name the exact place, such as $.capabilities[0].id.
  const std::string hooks_fault = "untagged enum HooksField at $.hooks";
  // A timeout must be written as a plain unsigned integer: 5.0 and 5e0 are refused though their
  // value is whole, and 18446744073709551616 is 2^64, one more than 64 bits hold. Null is refused
  // for capabilities, display_zh and dependencies, while a null name or skills counts as absent in
  // the asset path test. A byte-order mark is refused even in front of a valid object.
  const Case cases[] = {
      {"syntax", "{\"name\": ", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "line 1 column 1"},
      {"text after the object", "{} x", "syntax error"},
      {"a string", "\"name\"", "expected an object"},
      {"a number", "5", "expected an object"},
      {"true", "true", "expected an object"},
      {"null", "null", "expected an object"},
      {"name of another type", R"({"name": 1})", "invalid type at $.name"},
      {"capabilities null", R"({"capabilities": null})", "invalid type at $.capabilities"},
      {"skills a number", R"({"skills": 5})", "untagged enum PathOrList at $.skills"},
      {"skills list with a number", R"({"skills": ["a", 5]})",
       "untagged enum PathOrList at $.skills"},
      {"agents an object", R"({"agents": {}})", "untagged enum PathOrList at $.agents"},
      {"hooks a number", R"({"hooks": 5})", hooks_fault},
      {"hook group without hooks", R"({"hooks": {"Stop": [{"matcher": "x"}]}})", hooks_fault},
      {"hook spec without command", R"({"hooks": {"Stop": [{"hooks": [{"type": "command"}]}]}})",
       hooks_fault},
      {"timeout with a fraction",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": 2.5}]}]}})", hooks_fault},
      {"timeout written 5.0",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": 5.0}]}]}})", hooks_fault},
      {"timeout with an exponent",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": 5e0}]}]}})", hooks_fault},
      {"negative timeout", R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": -1}]}]}})",
       hooks_fault},
      {"timeout beyond 64 bits",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": 18446744073709551616}]}]}})",
       hooks_fault},
      {"timeout as text", R"({"hooks": {"Stop": [{"hooks": [{"command": "c", "timeout": "5"}]}]}})",
       hooks_fault},
      {"key repeated in a hook spec",
       R"({"hooks": {"Stop": [{"hooks": [{"command": "a", "command": "b"}]}]}})", hooks_fault},
      {"name repeated", R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {"definition without id", R"({"capabilities": [{"skill": "s"}]})",
       "missing field `id` at $.capabilities[0]"},
      {"definition id a number", R"({"capabilities": [{"id": 7}]})",
       "invalid type at $.capabilities[0].id"},
      {"display text null", R"({"capabilities": [{"id": "a", "display_zh": null}]})",
       "invalid type at $.capabilities[0].display_zh"},
      {"dependencies null", R"({"capabilities": [{"id": "a", "dependencies": null}]})",
       "invalid type at $.capabilities[0].dependencies"},
      {"key repeated in a definition", R"({"capabilities": [{"id": "a", "id": "b"}]})",
       "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginRoot plugin;
    plugin.write(kFirst, c.text);
    const auto manifest = load_plugin_manifest(plugin.root);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().context, "parse " + (plugin.root / kFirst).string());
    EXPECT_NE(manifest.error().cause.find(c.cause), std::string::npos) << manifest.error().cause;
  }
}

TEST(PluginManifest, APathThatLeavesThePluginRootIsRefused) {
  struct Case {
    std::string_view name;
    std::string text;
    bool refused;
  };
  // Paths are judged by where they end up. In a/../../b the first .. returns to the root and the
  // second leaves it, while more/../extra ends at extra inside, though neither folder exists.
  // Links are followed as well: out/skills ends outside and in/skills ends under real.
  const Case cases[] = {
      {"absolute skills folder", R"({"skills": "/etc"})", true},
      {"skills climbing out", R"({"skills": "../elsewhere"})", true},
      {"commands list climbing out", R"({"commands": ["x", "../../etc"]})", true},
      {"agents climbing out midway", R"({"agents": "a/../../b"})", true},
      {"hooks file outside", R"({"hooks": "../hooks.json"})", true},
      {"persona outside", R"({"capabilities": [{"id": "a", "persona_ref": "../persona.md"}]})",
       true},
      {"skills through a link out", R"({"skills": "out/skills"})", true},
      {"skills inside", R"({"skills": ["skills", "more/../extra"]})", false},
      {"persona inside", R"({"capabilities": [{"id": "a", "persona_ref": " p.md "}]})", false},
      {"a link that stays inside", R"({"skills": "in/skills"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginRoot plugin;
    // The folder outside stands beside the plugin root, not in it. Both link targets hold a skills
    // folder, so the two link rows differ only in where the link leads.
    std::filesystem::create_directories(plugin.dir.path() / "outside" / "skills");
    std::filesystem::create_directory_symlink(plugin.dir.path() / "outside", plugin.root / "out");
    std::filesystem::create_directories(plugin.root / "real" / "skills");
    std::filesystem::create_directory_symlink(plugin.root / "real", plugin.root / "in");
    plugin.write(kFirst, c.text);
    const auto manifest = load_plugin_manifest(plugin.root);
    EXPECT_EQ(!manifest, c.refused);
    if (!manifest) {
      // An escaping path fails the whole load as a parse error; it is not just left out of the
      // result.
      EXPECT_EQ(manifest.error().context, "parse " + (plugin.root / kFirst).string());
    }
  }
}

TEST(PluginManifest, AssetPathsFallBackToTheDefaultFolders) {
  struct Case {
    std::string text;
    std::vector<std::string> skills;
    std::vector<std::string> agents;
    std::string commands;
  };
  // Empty strings are dropped from a skills or agents list, and the default steps in when nothing
  // is left: ["", "a", "", "b"] gives a and b, ["", ""] gives agents. A single blank is not empty
  // and stays, and order and duplicates are kept. The commands field yields one path and looks at
  // the first element alone, so ["x", "y"] gives x but ["", "y"] gives the default, not y.
  const Case cases[] = {
      {"{}", {"skills"}, {"agents"}, "commands"},
      {R"({"name": null, "skills": null, "unknown": [1, {"a": 1, "a": 2}]})",
       {"skills"},
       {"agents"},
       "commands"},
      {R"({"skills": "", "agents": [], "commands": []})", {"skills"}, {"agents"}, "commands"},
      {R"({"skills": ["", "a", "", "b"], "agents": "x", "commands": ["x", "y"]})",
       {"a", "b"},
       {"x"},
       "x"},
      {R"({"skills": [" "], "agents": ["", ""], "commands": ["", "y"]})",
       {" "},
       {"agents"},
       "commands"},
      {R"({"commands": "c", "agents": ["b", "a", "b"]})", {"skills"}, {"b", "a", "b"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PluginRoot plugin;
    plugin.write("plugin.json", c.text);
    const PluginManifest manifest = loaded(plugin);
    EXPECT_EQ(manifest.skills_paths(), c.skills);
    EXPECT_EQ(manifest.agents_paths(), c.agents);
    EXPECT_EQ(manifest.commands_path(), c.commands);
  }
}

TEST(PluginManifest, AnEmptyObjectIsTheDefaultManifest) {
  const PluginRoot plugin;
  // White space around the object is allowed, and an empty object leaves every field at its
  // default.
  plugin.write("plugin.json", " \t\r\n{}\n");
  EXPECT_EQ(loaded(plugin), PluginManifest{});
  EXPECT_EQ(default_hook_type(), "command");
}

TEST(PluginManifest, InlineHooksBecomeTheRunnersCommandHooks) {
  // An expected hook without its plugin root, which is not known until the row's folder has been
  // made.
  struct Hook {
    cc_hooks::HookEvent event;
    std::optional<std::string> matcher;
    std::string command;
    // The manifest gives seconds and the runner takes milliseconds, so 5 becomes 5000. A written 0
    // stays 0, while null or no timeout gives 10000.
    std::uint64_t timeout_ms;
  };
  struct Case {
    std::string_view name;
    std::string hooks;
    std::vector<Hook> expected;
  };
  using cc_hooks::HookEvent;
  // The type must match exactly, so Command with a capital is passed over. Events come out in the
  // byte order of their names, not in file order: PostToolUse precedes user_prompt_submit because
  // P sorts before u. Within an event the specs keep their written order. A repeated event is
  // replaced, not extended, so only second remains. A hooks value that is a file path yields no
  // hooks here.
  const Case cases[] = {
      {"a hooks file", R"("hooks/hooks.json")", {}},
      {"only a command",
       R"({"PreToolUse": [{"hooks": [{"command": "check"}]}]})",
       {{HookEvent::PreToolUse, std::nullopt, "check", 10'000}}},
      {"time limits",
       R"({"Stop": [{"matcher": "*", "hooks": [{"command": "five", "timeout": 5},
                                                {"command": "zero", "timeout": 0},
                                                {"command": "none", "timeout": null}]}]})",
       {{HookEvent::Stop, "*", "five", 5'000},
        {HookEvent::Stop, "*", "zero", 0},
        {HookEvent::Stop, "*", "none", 10'000}}},
      {"other types are never run",
       R"({"Stop": [{"hooks": [{"type": "prompt", "command": "p"}, {"type": "Command", "command": "q"},
                               {"type": "command", "command": "r"}]}]})",
       {{HookEvent::Stop, std::nullopt, "r", 10'000}}},
      {"unknown events are dropped, snake case is taken, names in byte order",
       R"({"user_prompt_submit": [{"hooks": [{"command": "u"}]}],
           "Notification": [{"hooks": [{"command": "n"}]}],
           "PostToolUse": [{"matcher": "Bash", "hooks": [{"command": "p"}]}]})",
       {{HookEvent::PostToolUse, "Bash", "p", 10'000},
        {HookEvent::UserPromptSubmit, std::nullopt, "u", 10'000}}},
      {"the later of a repeated event counts",
       R"({"Stop": [{"hooks": [{"command": "first"}]}], "Stop": [{"hooks": [{"command": "second"}]}]})",
       {{HookEvent::Stop, std::nullopt, "second", 10'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginRoot plugin;
    plugin.write("plugin.json", R"({"hooks": )" + c.hooks + "}");
    std::vector<cc_hooks::HookConfig> expected;
    for (const Hook& hook : c.expected) {
      // HookConfig takes its fields in another order than Hook: the root comes third and the event
      // last.
      expected.push_back({hook.command, hook.matcher, plugin.root, hook.timeout_ms, hook.event});
    }
    EXPECT_EQ(plugin_hook_configs(loaded(plugin), plugin.root), expected);
  }
}

TEST(CapabilityDeclarations, SerialiseEveryKeyInByteOrder) {
  struct Case {
    std::string_view name;
    std::string definition;
    std::string serialised;
  };
  // Keys absent from the definition are still written: dependencies as an empty list, the _zh
  // texts as empty strings, the rest as null. An unknown key such as icon is dropped. The
  // descriptor hash is taken over this text, so a changed default or an added key would alter the
  // hash of definitions that did not change.
  const std::string only_id =
      R"({"dependencies":[],"display_zh":"","domain":null,"example_prompt_zh":"","id":"a",)"
      R"("output_format":null,"persona_ref":null,"skill":null,"summary_zh":"","version":null})";
  // Objects inside dependencies have their keys sorted too, and numbers keep their kind: 1.0 is
  // not shortened to 1. Escapes are normalised, so an escaped slash becomes a plain one, while
  // Chinese text stays as UTF-8.
  const Case cases[] = {
      {"only an id", R"({"id": "a"})", only_id},
      {"an unknown key", R"({"icon": "x.png", "id": "a"})", only_id},
      {"another order and white space",
       "{ \"version\" : \"1\" ,\n \"id\":\"a\", \"skill\": \"s\", \"display_zh\": \"审查\" }",
       R"({"dependencies":[],"display_zh":"审查","domain":null,"example_prompt_zh":"","id":"a",)"
       R"("output_format":null,"persona_ref":null,"skill":"s","summary_zh":"","version":"1"})"},
      {"nested dependencies, escapes",
       R"({"id": "a", "dependencies": [{"b": 1, "a": [2.5, 1.0]}, "x/y"], "summary_zh": "\u0001\t\"\/"})",
       R"({"dependencies":[{"a":[2.5,1.0],"b":1},"x/y"],"display_zh":"","domain":null,)"
       R"("example_prompt_zh":"","id":"a","output_format":null,"persona_ref":null,"skill":null,)"
       R"("summary_zh":"\u0001\t\"/","version":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PluginRoot plugin;
    plugin.write("plugin.json", R"({"capabilities": [)" + c.definition + "]}");
    const PluginManifest manifest = loaded(plugin);
    // Stops here on a wrong count, because front() of an empty vector is undefined.
    ASSERT_EQ(manifest.capabilities.size(), 1U);
    EXPECT_EQ(json::dump(to_json(manifest.capabilities.front())), c.serialised);
  }
}

TEST(CapabilityDeclarations, TheHashChangesWithTheContentOnly) {
  // Takes a definition through file, loader, serialiser and hash. If loading gives no capability
  // the result is an empty string, and two such strings would compare equal; the size check on
  // base keeps that from passing unnoticed.
  const auto hash_of = [](const std::string& definition) {
    const PluginRoot plugin;
    plugin.write("plugin.json", R"({"capabilities": [)" + definition + "]}");
    const PluginManifest manifest = loaded(plugin);
    return manifest.capabilities.empty() ? std::string()
                                         : json_value_hash(to_json(manifest.capabilities.front()));
  };
  const std::string base = hash_of(R"({"id": "a", "version": "1", "skill": "s"})");
  EXPECT_EQ(base.size(), 32U);
  // Key order and the unknown icon do not reach the serialised text, so the hash is the same.
  EXPECT_EQ(hash_of(R"({"skill": "s", "id": "a", "icon": 1, "version": "1"})"), base);
  EXPECT_NE(hash_of(R"({"id": "a", "version": "2", "skill": "s"})"), base);
  // An absent summary_zh is serialised as an empty string, so writing it out empty changes
  // nothing. An absent output_format is null, which differs from an empty string, so there the
  // hash changes.
  EXPECT_EQ(hash_of(R"({"id": "a", "version": "1", "skill": "s", "summary_zh": ""})"), base);
  EXPECT_NE(hash_of(R"({"id": "a", "version": "1", "skill": "s", "output_format": ""})"), base);
}

}  // namespace
}  // namespace vintrel::plugins
