/*
 * Checks which locale variables a child process is given so that it treats text as UTF-8, first as
 * a computed map, then as edits to a command, and last through a real bash. Each test puts the
 * process's own locale variables into a known state with a scope object, because the code under
 * test reads them from the environment, and gets the old values back when the scope ends. A
 * variable absent from the expected map is one the child must not have. The environment is shared
 * by the whole process, so these tests must not run beside threads that read or change it.
 */
#include "engine/capabilities/process_utils.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vintrel::capabilities::process_utils {
namespace {

using Env = std::map<std::string, std::string>;

// An empty optional means the variable is unset, which is not the same as set to an empty string;
// the cases use both. They fill the fields by position: LC_ALL, LC_CTYPE, LANG.
struct LocaleEnv {
  std::optional<std::string> lc_all;
  std::optional<std::string> lc_ctype;
  std::optional<std::string> lang;
};

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Copies the value, since the pointer from `getenv` may become invalid once the variable is
// changed.
std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Sets the three locale variables for a test and restores them afterwards.
class LocaleEnvScope {
 public:
  // The old values are saved in the initialiser list, before the body overwrites them.
  explicit LocaleEnvScope(const LocaleEnv& env)
      : saved_{get("LC_ALL"), get("LC_CTYPE"), get("LANG")} {
    apply(env);
  }
  ~LocaleEnvScope() { apply(saved_); }
  // A copy would restore the variables a second time, possibly over values set in between.
  LocaleEnvScope(const LocaleEnvScope&) = delete;
  LocaleEnvScope& operator=(const LocaleEnvScope&) = delete;

 private:
  static void apply(const LocaleEnv& env) {
    set_or_unset("LC_ALL", env.lc_all);
    set_or_unset("LC_CTYPE", env.lc_ctype);
    set_or_unset("LANG", env.lang);
  }
  LocaleEnv saved_;
};

TEST(Utf8LocaleOverridesTest, GivesEveryChildAUtf8CharacterType) {
  struct Case {
    std::string_view name;
    LocaleEnv env;
    Env expected;
  };
  // LC_ALL outranks the other two, so it either names a language with UTF-8 and everything stays,
  // or it is dropped. " posix " shows that blanks and letter case are ignored. A bare "UTF-8"
  // names no locale and is treated as unsuitable. LANG may keep another codeset such as
  // `ja_JP.eucJP`, because LC_CTYPE alone then decides the character type.
  const Case cases[] = {
      {"nothing set", {}, {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"full UTF-8 LC_ALL leaves all three",
       {"en_US.UTF-8", "C", "POSIX"},
       {{"LC_ALL", "en_US.UTF-8"}, {"LC_CTYPE", "C"}, {"LANG", "POSIX"}}},
      {"LC_ALL of C is removed",
       {"C", std::nullopt, std::nullopt},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"LC_ALL of POSIX with suitable others",
       {" posix ", "de_DE.utf8", "de_DE.UTF-8"},
       {{"LC_CTYPE", "de_DE.utf8"}, {"LANG", "de_DE.UTF-8"}}},
      {"bare codeset in LC_ALL is removed",
       {"UTF-8", std::nullopt, "fr_FR.UTF-8"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}},
      {"LC_ALL with another codeset is removed",
       {"de_DE.ISO-8859-1", std::nullopt, std::nullopt},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"LC_ALL with another codeset leaves a UTF-8 LC_CTYPE",
       {"ja_JP.eucJP", "ja_JP.UTF-8", std::nullopt},
       {{"LC_CTYPE", "ja_JP.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"bare LANG is replaced",
       {std::nullopt, std::nullopt, "UTF-8"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"LANG naming a language and UTF-8 stays",
       {std::nullopt, std::nullopt, "ja_JP.UTF-8"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "ja_JP.UTF-8"}}},
      {"LANG with another codeset stays",
       {std::nullopt, std::nullopt, "ja_JP.eucJP"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "ja_JP.eucJP"}}},
      {"bare LC_CTYPE is replaced",
       {std::nullopt, "utf8", "C"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"empty values", {"", "", ""}, {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
      {"ill-formed value reads as empty",
       {std::nullopt, std::nullopt, "\xFF"},
       {{"LC_CTYPE", "C.UTF-8"}, {"LANG", "C.UTF-8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so each case starts from the process's original variables.
    const LocaleEnvScope scope(c.env);
    EXPECT_EQ(utf8_locale_overrides(), c.expected);
  }
}

// A command model that records what is set and removed.
struct RecordingCommand {
  Env set;
  // A list rather than a set, so a variable removed twice would be noticed.
  std::vector<std::string> removed;

  void set_env(std::string_view name, std::string_view value) {
    set[std::string(name)] = std::string(value);
  }
  void remove_env(std::string_view name) { removed.emplace_back(name); }
};

TEST(ApplyUtf8LocaleEnvTest, SetsWhatTheMapHoldsAndRemovesTheRest) {
  const LocaleEnvScope scope({"C", std::nullopt, "en_GB.UTF-8"});
  RecordingCommand command;
  apply_utf8_locale_env(command);
  EXPECT_EQ(command.set, (Env{{"LC_CTYPE", "C.UTF-8"}, {"LANG", "en_GB.UTF-8"}}));
  // LANG is already suitable and LC_CTYPE gets a value, which leaves LC_ALL as the only one of the
  // three missing from the map.
  EXPECT_EQ(command.removed, std::vector<std::string>{"LC_ALL"});
}

// An environment block for a real child, edited the way a command edits its environment.
struct EnvironmentBlock {
  Env vars;

  void set_env(std::string_view name, std::string_view value) {
    vars[std::string(name)] = std::string(value);
  }
  void remove_env(std::string_view name) { vars.erase(std::string(name)); }
};

// Runs the script with exactly the given environment and returns its standard output, or an empty
// string if the spawn fails. Standard error is not captured and the exit status is dropped.
std::string run_bash(const std::string& script, const Env& env) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after `entries` is complete, because a growing vector would move its
  // strings and leave them dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash";
  std::string flag = "-c";
  std::string body = script;
  std::array<char*, 4> argv = {bash.data(), flag.data(), body.data(), nullptr};

  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[256];
  // The read returns 0 at the end only because the parent has closed its own write end; with that
  // still open the loop would wait forever.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // Waits only after draining the pipe, since a child blocked on a full pipe would never exit.
  if (spawned == 0) ::waitpid(pid, nullptr, 0);
  return output;
}

TEST(ApplyUtf8LocaleEnvTest, ChildOfACLocaleProcessCountsCharactersNotBytes) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
  const LocaleEnvScope scope({"C", std::nullopt, std::nullopt});
  // Starts with the C locale, under which bash would answer 3, so the expected 1 depends on the
  // call below removing LC_ALL.
  EnvironmentBlock env{{{"LC_ALL", "C"}, {"PATH", "/usr/bin:/bin"}}};
  apply_utf8_locale_env(env);
  // Three bytes, one character: bash counts characters only under a UTF-8 character type, and
  // warns on standard error when a locale name is unknown.
  EXPECT_EQ(run_bash("s=$'\\xe4\\xb8\\xad'; printf %s ${#s}", env.vars), "1");
}

}  // namespace
}  // namespace vintrel::capabilities::process_utils
