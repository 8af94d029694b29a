// Hooks files in real folders: their layout and faults, the order of what loads, the matcher, and
// the trust a project's own file needs before its hooks run.
#include "engine/capabilities/cc_hooks/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vintrel::cc_hooks {
namespace {

using kelvane::testing::LogCapture;
using kelvane::testing::TempDir;

// Reduces hooks to their commands in list order, so one comparison in a test checks which hooks
// loaded, how many there are and in what order.
std::vector<std::string> commands(const std::vector<HookConfig>& hooks) {
  std::vector<std::string> out;
  for (const HookConfig& hook : hooks) out.push_back(hook.command);
  return out;
}

// Selection is case-sensitive and covers the whole name: "Bash" does not select "BashOutput", but
// "Bash*" selects both, as a star may stand for nothing. Spaces around a bar are dropped, so "Edit
// | Write" selects "Edit".
TEST(HookMatcher, SelectsToolNamesByWildcardAlternatives) {
  struct Case {
    // An absent matcher and an empty one both select any tool here; post_tool_matches tells them
    // apart when the tool's name is unknown.
    std::optional<std::string> matcher;
    std::string_view tool;
    bool selects;
  };
  // The star is the one wildcard: "?", "." and brackets stand for themselves, so "f?le.[a]"
  // selects only that literal text. An empty alternative differs from an empty matcher: "Edit|"
  // selects "Edit" or the empty name, not "Write". For "a*b*c" on "aXbYbZc" the stars can take "X"
  // and "YbZ"; without the final "c" nothing can end the match.
  const Case cases[] = {
      {"Bash", "Bash", true},
      {"Bash", "bash", false},
      {"Bash", "BashOutput", false},
      {"Bash*", "Bash", true},
      {"Bash*", "BashOutput", true},
      {"read_*|grep", "read_file", true},
      {"read_*|grep", "grep", true},
      {"read_*|grep", "glob", false},
      {"Edit | Write", "Edit", true},
      {"Edit | Write", "Write", true},
      {"*", "anything", true},
      {"", "anything", true},
      {std::nullopt, "anything", true},
      {"mcp__*", "mcp__github__search", true},
      {"mcp__*", "read_file", false},
      {"Edit|", "Write", false},
      {"Edit|", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"f?le.[a]", "f?le.[a]", true},
      {"f?le.[a]", "file.a", false},
      {"*_file", "read_file", true},
  };
  for (const Case& c : cases) {
    // Both values go into the trace because a failure in a table loop does not say by itself which
    // row it came from.
    SCOPED_TRACE(c.matcher.value_or("<none>") + " / " + std::string(c.tool));
    EXPECT_EQ(matcher_selects(c.matcher, c.tool), c.selects);
  }
}

// After a call the tool's name may be missing. Then "*" and an absent matcher still select, while
// the empty matcher does not, though it does select the known name "Bash". A hook meant to see
// unnamed calls therefore has to use "*" or leave the matcher out.
TEST(HookMatcher, PostToolWithUnknownNameSelectsOnlyTheCatchAll) {
  struct Case {
    std::optional<std::string> matcher;
    std::optional<std::string> tool;
    bool selects;
  };
  const Case cases[] = {
      {"", std::nullopt, false},     {"*", std::nullopt, true}, {std::nullopt, std::nullopt, true},
      {"Bash", std::nullopt, false}, {"", "Bash", true},        {"Bash", "Bash", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matcher.value_or("<none>") + " / " + c.tool.value_or("<unknown>"));
    EXPECT_EQ(post_tool_matches(c.matcher, c.tool), c.selects);
  }
}

// Event names are read in two spellings, as "PreToolUse" or "pre_tool_use". Nothing in between is
// accepted: "preToolUse" differs by one capital and gives no event.
TEST(HookEvents, AcceptBothSpellingsExactly) {
  struct Case {
    std::string_view text;
    std::optional<HookEvent> event;
  };
  const Case cases[] = {
      {"PreToolUse", HookEvent::PreToolUse},
      {"pre_tool_use", HookEvent::PreToolUse},
      {"PostToolUseFailure", HookEvent::PostToolUseFailure},
      {"stop_failure", HookEvent::StopFailure},
      {"UserPromptSubmit", HookEvent::UserPromptSubmit},
      {"preToolUse", std::nullopt},
      {"Notification", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hook_event(c.text), c.event);
    // The name written for an event must read back as the same event. Rows without an event are
    // skipped because there is nothing to dereference.
    if (c.event) {
      EXPECT_EQ(parse_hook_event(hook_event_name(*c.event)), c.event);
    }
  }
}

// A plugin gives its time-out in seconds and HookConfig holds milliseconds, so 30 becomes 30000.
TEST(HookPluginSpec, ConvertsSecondsAndDropsUnknownEvents) {
  const auto thirty = HookConfig::from_plugin_spec("PreToolUse", "Bash", "run", 30, "/plug");
  // The checks below dereference the result, so the test stops here if the hook was refused.
  ASSERT_TRUE(thirty);
  EXPECT_EQ(thirty->timeout_ms, 30000u);
  EXPECT_EQ(thirty->plugin_root, std::filesystem::path("/plug"));
  EXPECT_EQ(thirty->matcher, "Bash");
  // Without a time-out the default applies as it stands, already in milliseconds. The lower-case
  // "stop" shows that plugin specs take both event spellings too.
  EXPECT_EQ(
      HookConfig::from_plugin_spec("stop", std::nullopt, "run", std::nullopt, "/p")->timeout_ms,
      kDefaultTimeoutMs);
  // The largest 64-bit count of seconds times 1000 does not fit in the type. The result stays at
  // the maximum instead of wrapping round to some short time-out.
  EXPECT_EQ(HookConfig::from_plugin_spec("Stop", std::nullopt, "run",
                                         std::numeric_limits<std::uint64_t>::max(), "/p")
                ->timeout_ms,
            std::numeric_limits<std::uint64_t>::max());
  // An unknown event gives no hook at all, so a caller has to check the result before using it.
  EXPECT_FALSE(HookConfig::from_plugin_spec("Notification", std::nullopt, "run", 1, "/p"));
}

// The problem a caller is told of for each warning the loader logs.
HooksFileProblem::Kind problem_of(std::string_view warning) {
  // The kind is told from the opening words of the expected warning, and whatever matches neither
  // opening counts as Malformed. A warning reworded at its start has to be changed here as well as
  // in the table.
  if (warning.starts_with("cannot read")) return HooksFileProblem::Kind::Unreadable;
  if (warning.starts_with("skipping")) return HooksFileProblem::Kind::UnknownEvent;
  return HooksFileProblem::Kind::Malformed;
}

// Faults fall into two groups. A wrong shape or type, a missing command or bad syntax costs the
// whole file, while an unknown event costs only its own entry. Each row checks the hooks, the
// logged warning and the problem returned to the caller together.
TEST(HooksFile, ReadsEntriesOrFailsTheWholeFile) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // Expected in load order, which is the order of the entry names and not of the text.
    std::vector<std::string> commands;
    std::string_view warning;  // empty: no warning
  };
  // Comments are allowed and ignored outside strings, but a trailing comma is not. A repeated
  // entry name keeps the later entry, whereas a repeated key inside an entry, or "hooks" twice at
  // the top, fails the file. A time-out must be a whole number of zero or more, so 0 loads and -1,
  // 1.5 and "5" do not. A disabled entry goes without a warning even if its event is unknown. Text
  // that is not UTF-8 is reported as unreadable, not malformed.
  const Case cases[] = {
      {"empty object", "{}", {}, ""},
      {"no hooks key", R"({"other": 1})", {}, ""},
      {"empty text", "", {}, "ignoring malformed hooks file"},
      {"only comments", "// nothing\n/* here */", {}, "ignoring malformed hooks file"},
      {"comments around entries",
       "{ // the list\n \"hooks\": { /* one */ \"a\": {\"event\": \"Stop\", \"command\": \"x // "
       "y /* z */\"}}}",
       {"x // y /* z */"},
       ""},
      {"name order, not file order",
       R"({"hooks": {"b": {"event": "Stop", "command": "second"},
                      "a": {"event": "stop", "command": "first"}}})",
       {"first", "second"},
       ""},
      {"repeated entry name keeps the later",
       R"({"hooks": {"a": {"event": "Stop", "command": "old"}, "a": {"event": "Stop", "command": "new"}}})",
       {"new"},
       ""},
      {"repeated key inside an entry",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "command": "y"}}})",
       {},
       "ignoring malformed hooks file"},
      {"hooks twice at the top",
       R"({"hooks": {}, "hooks": {"a": {"event": "Stop", "command": "x"}}})",
       {},
       "ignoring malformed hooks file"},
      {"trailing comma",
       R"({"hooks": {"a": {"event": "Stop", "command": "x"},}})",
       {},
       "ignoring malformed hooks file"},
      {"missing command",
       R"({"hooks": {"a": {"event": "Stop"}}})",
       {},
       "ignoring malformed hooks file"},
      {"timeout as text",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "timeout_ms": "5"}}})",
       {},
       "ignoring malformed hooks file"},
      {"negative timeout",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "timeout_ms": -1}}})",
       {},
       "ignoring malformed hooks file"},
      {"fractional timeout",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "timeout_ms": 1.5}}})",
       {},
       "ignoring malformed hooks file"},
      {"zero timeout",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "timeout_ms": 0}}})",
       {"x"},
       ""},
      {"disabled entry",
       R"({"hooks": {"a": {"event": "Stop", "command": "x", "disabled": true}}})",
       {},
       ""},
      {"disabled entry with unknown event",
       R"({"hooks": {"a": {"event": "Nope", "command": "x", "disabled": true}}})",
       {},
       ""},
      {"unknown event skips only its entry",
       R"({"hooks": {"a": {"event": "Notification", "command": "x"}, "b": {"event": "Stop", "command": "y"}}})",
       {"y"},
       "skipping hook with unknown event \u2014 it will not run"},
      {"not valid UTF-8",
       "{\"hooks\": {\"a\": {\"event\": \"Stop\", \"command\": \"\xff\"}}}",
       {},
       "cannot read hooks file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps one row's hooks.json from being read by the next.
    TempDir dir;
    const auto file = dir.write("hooks.json", c.text);
    // The capture has to exist before the file is read, since the warnings are logged during the
    // read.
    LogCapture log;
    const HooksFileReading reading = read_hooks_file(file);
    EXPECT_EQ(commands(reading.hooks), c.commands);
    const auto warnings = log.matching("vintrel::hooks");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(reading.problems.empty());
    } else {
      // Stops the test unless there is exactly one warning, because the next line indexes the
      // first.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
      // What is logged is also said to the caller, with the parser's or the system's word.
      ASSERT_EQ(reading.problems.size(), 1u);
      EXPECT_EQ(reading.problems[0].kind, problem_of(c.warning));
      EXPECT_FALSE(reading.problems[0].detail.empty());
    }
  }
}

// An explicit null matcher reads like a missing one, and a missing time-out becomes the default,
// so optional keys may be left out or, for the matcher, set to null.
TEST(HooksFile, KeepsEveryFieldAndTreatsNullMatcherAsNone) {
  TempDir dir;
  const auto file = dir.write("hooks.json", R"({"hooks": {
      "a": {"event": "pre_tool_use", "matcher": "Bash|Edit", "command": "check", "timeout_ms": 250},
      "b": {"event": "PostToolUse", "matcher": null, "command": "after"}}})");
  const std::vector<HookConfig> hooks = load_hooks_file(file);
  ASSERT_EQ(hooks.size(), 2u);
  // The expected values are given by position, so this line depends on the order in which
  // HookConfig declares its members. The third is empty because these entries name no plugin
  // folder.
  EXPECT_EQ(hooks[0], (HookConfig{"check", "Bash|Edit", std::nullopt, 250, HookEvent::PreToolUse}));
  EXPECT_EQ(hooks[1], (HookConfig{"after", std::nullopt, std::nullopt, kDefaultTimeoutMs,
                                  HookEvent::PostToolUse}));
}

// Having no hooks file is the normal case and must cause neither a warning nor a problem. A path
// that exists but cannot be read as a file is reported, since hooks the user expects would
// otherwise silently not run.
TEST(HooksFile, MissingIsSilentAndAFolderIsUnreadable) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(load_hooks_file(dir.path() / "hooks.json").empty());
  // Checked before the folder is created, while the capture can hold only what the missing file
  // caused.
  EXPECT_TRUE(log.matching("vintrel::hooks").empty());
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_TRUE(load_hooks_file(dir.path() / "folder").empty());
  // Counted before the folder is read a second time below, as that read may log the same warning
  // again.
  EXPECT_EQ(log.matching("cannot read hooks file \u2014 no hooks from it will run").size(), 1u);
  EXPECT_TRUE(read_hooks_file(dir.path() / "hooks.json").problems.empty());
  const HooksFileReading folder = read_hooks_file(dir.path() / "folder");
  ASSERT_EQ(folder.problems.size(), 1u);
  EXPECT_EQ(folder.problems[0].kind, HooksFileProblem::Kind::Unreadable);
}

// The two texts differ in their command, so a list of commands shows which file each hook came
// from.
constexpr std::string_view kGlobal = R"({"hooks": {"g": {"event": "Stop", "command": "global"}}})";
constexpr std::string_view kProject =
    R"({"hooks": {"p": {"event": "Stop", "command": "project"}}})";

// Follows one project file through three states: not trusted, trusted, and edited after the trust.
// Each state is loaded afresh from disk, so the trust has to come from what was stored under the
// home folder.
TEST(HooksConfig, ProjectFileRunsOnlyOnceTrustedAsItNowReads) {
  TempDir home;
  TempDir project;
  home.write("hooks.json", kGlobal);
  // The project's file has a leading dot in its name, the one in the home folder does not.
  const auto file = project.write(".hooks.json", kProject);

  const HooksConfig untrusted = load_hooks_config(project.path(), home.path());
  // Hooks from the home folder run without any trust step. The project's hook is not dropped but
  // listed apart, so a caller can show what is waiting.
  EXPECT_EQ(commands(untrusted.hooks), std::vector<std::string>{"global"});
  EXPECT_EQ(commands(untrusted.untrusted), std::vector<std::string>{"project"});
  EXPECT_EQ(untrusted.project_file, file);
  EXPECT_FALSE(project_hooks_trusted(file, home.path()));

  ASSERT_TRUE(trust_project_hooks(file, home.path()));
  EXPECT_TRUE(project_hooks_trusted(file, home.path()));
  const HooksConfig trusted = load_hooks_config(project.path(), home.path());
  // Hooks from the home folder come before the project's.
  EXPECT_EQ(commands(trusted.hooks), (std::vector<std::string>{"global", "project"}));
  EXPECT_TRUE(trusted.untrusted.empty());

  // An edit, however small, needs trust again.
  project.write(".hooks.json",
                R"({"hooks": {"p": {"event": "Stop", "command": "project; evil"}}})");
  const HooksConfig edited = load_hooks_config(project.path(), home.path());
  // The path is the same as before and only the text has changed, so trust is tied to the content.
  // The home hook keeps running in the meantime.
  EXPECT_EQ(commands(edited.hooks), std::vector<std::string>{"global"});
  EXPECT_EQ(commands(edited.untrusted), std::vector<std::string>{"project; evil"});
}

// Trust needs both the path and the text to match: two projects hold the same bytes, and trusting
// one leaves the other untrusted.
TEST(HooksConfig, TrustIsPerFileAndAnEntryInBothFilesRunsTwice) {
  TempDir home;
  TempDir first;
  TempDir second;
  // The home folder gets the project's own text, so the same entry with the same name is present
  // in both files.
  home.write("hooks.json", kProject);
  const auto trusted_file = first.write(".hooks.json", kProject);
  second.write(".hooks.json", kProject);
  ASSERT_TRUE(trust_project_hooks(trusted_file, home.path()));

  // Entries are not merged across files, unlike a repeated name within one file, so the command is
  // listed twice.
  EXPECT_EQ(commands(load_hooks_config(first.path(), home.path()).hooks),
            (std::vector<std::string>{"project", "project"}));
  const HooksConfig other = load_hooks_config(second.path(), home.path());
  // The single "project" here comes from the home file; the copy in the second project is in the
  // untrusted list.
  EXPECT_EQ(commands(other.hooks), std::vector<std::string>{"project"});
  EXPECT_EQ(commands(other.untrusted), std::vector<std::string>{"project"});
}

// Trust given to the text a user was shown covers that text only: a file that reads otherwise
// stays untrusted until it reads so.
TEST(HooksConfig, TrustInAShownTextHoldsOnlyWhileTheFileReadsSo) {
  TempDir home;
  TempDir project;
  const std::string edited = R"({"hooks": {"p": {"event": "Stop", "command": "project; evil"}}})";
  const auto file = project.write(".hooks.json", edited);
  // Succeeds although the file holds other text at this moment: the trust is recorded for the text
  // passed in, not for what is on disk. So an edit made between showing the text and the user's
  // consent is not covered.
  ASSERT_TRUE(trust_project_hooks_content(file, kProject, home.path()));
  EXPECT_FALSE(project_hooks_trusted(file, home.path()));
  EXPECT_EQ(commands(load_hooks_config(project.path(), home.path()).untrusted),
            std::vector<std::string>{"project; evil"});
  // Once the file holds the shown text the earlier trust applies, with no second grant.
  project.write(".hooks.json", kProject);
  EXPECT_TRUE(project_hooks_trusted(file, home.path()));
}

// Trust that cannot be read counts as trust not given, so a damaged store stops project hooks from
// running.
TEST(HooksConfig, AMalformedTrustStoreTrustsNothing) {
  TempDir home;
  TempDir project;
  const auto file = project.write(".hooks.json", kProject);
  // Trust is granted first, so that the refusal below comes from the damaged store and not from a
  // file nobody had trusted.
  ASSERT_TRUE(trust_project_hooks(file, home.path()));
  home.write(std::string(kHooksTrustFileName), "{ not json");
  EXPECT_FALSE(project_hooks_trusted(file, home.path()));
  // With no file to read, and the store still malformed, the call reports false.
  EXPECT_FALSE(trust_project_hooks(project.path() / "absent.json", home.path()));
}

}  // namespace
}  // namespace vintrel::cc_hooks
