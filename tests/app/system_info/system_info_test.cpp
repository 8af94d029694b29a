// The runtime facts: the token check, the build taken from a version text, the kernel version,
// the facts of given sources, and the facts of this machine compared with what its own tools say,
// the webview's once WebKit is loaded.
#include "app/system_info/system_info.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/child_program.h"

namespace kelvane::system_info {
namespace {

using kelvane::testing::find_program;
using kelvane::testing::run_program;

// One row of the tables for the text parsers; an empty optional means that the text must be
// refused.
struct TextCase {
  std::string text;
  std::optional<std::string> expected;
};

TEST(SystemInfoTest, AFactIsAShortPlainToken) {
  // Surrounding white space is trimmed before the check. What remains must be 1 to 64 characters
  // from ASCII letters, digits, dot, underscore and hyphen, so an inner space, "@" and Chinese
  // text are all refused.
  const TextCase cases[] = {
      {" 23E224\n", "23E224"},
      {"a.b_c-D9", "a.b_c-D9"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1 2", std::nullopt},
      {"zh_CN.UTF-8@latin", std::nullopt},
      {"版本", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(token(c.text), c.expected);
  }
}

TEST(SystemInfoTest, TheBuildIsTheRunBeforeTheLastParenthesisCloses) {
  // The run is read backwards from the last closing parenthesis, so "(a) (Build x1)" gives "x1". A
  // space or "!" directly before the parenthesis leaves an empty run and no build. Full-width
  // parentheses work too, and 65 characters are one too many, as for any token.
  const TextCase cases[] = {
      {"Version 14.4 (Build 23E224)", "23E224"},
      {"12 (bookworm)", "bookworm"},
      {"Version 14.4 Build 23E224", std::nullopt},
      {"Version 14.4 (Build 23E224 )", std::nullopt},
      {"版本 14.4（版本 23E224）", "23E224"},
      {"(a) (Build x1)", "x1"},
      {"(Build x1", std::nullopt},
      {"(Build " + std::string(65, 'x') + ")", std::nullopt},
      {"(Build ok!)", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_from_version_text(c.text), c.expected);
  }
}

TEST(SystemInfoTest, TheVersionIsTheReleasesLeadingThreeNumbers) {
  // Missing numbers are filled with zeros, so "7" becomes "7.0.0", and whatever follows the
  // numbers is cut off. A major version of 0 and a leading letter give no version at all.
  const TextCase cases[] = {
      {"6.1.0-18-amd64", "6.1.0"}, {"6.18.44-fc-v3296", "6.18.44"},
      {"5.15", "5.15.0"},          {"7", "7.0.0"},
      {"0.9.1", std::nullopt},     {"", std::nullopt},
      {"v6.1.0", std::nullopt},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version_triple(c.text), c.expected);
  }
}

TEST(SystemInfoTest, TheFactsOfTheirSources) {
  struct Case {
    std::string_view name;
    FactSources sources;
    RuntimeFacts expected;
  };
  // The first entry of the language list wins over lang, so "zh_CN:en" gives "zh_CN"; an empty
  // list falls through to lang. The build comes from VERSION, or from PRETTY_NAME when that is
  // absent, in either kind of quotes. In the last case each text is present but unusable: no
  // digits, no parentheses, an inner space, an "@".
  const Case cases[] = {
      {"every source",
       {.kernel_release = "6.1.0-18-amd64",
        .os_release_text = "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n",
        .webview_version = "2.50.6",
        .language = "zh_CN:en",
        .lang = "en_US.UTF-8"},
       {.os_version = "6.1.0",
        .os_build = "bookworm",
        .webview_version = "2.50.6",
        .locale = "zh_CN"}},
      {"the pretty name when there is no version",
       {.kernel_release = "6.1.0",
        .os_release_text = "PRETTY_NAME='Distro (rolling)'\nVERSION_ID=1\n",
        .language = "",
        .lang = "C.UTF-8"},
       {.os_version = "6.1.0", .os_build = "rolling", .locale = "C.UTF-8"}},
      {"nothing to read", {}, {}},
      {"nothing usable",
       {.kernel_release = "unknown",
        .os_release_text = "VERSION=\"rolling\"\n",
        .webview_version = "2.50 beta",
        .lang = "de_DE.UTF-8@euro"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(facts_of(c.sources), c.expected);
  }
  // Every member is there, in sorted order, an absent fact as null.
  EXPECT_EQ(vintrel::json::dump(to_json(RuntimeFacts{})),
            R"({"os_build":null,"os_version":null,"webview_engine":"WebKitGTK",)"
            R"("webview_version":null})");
}

// What one of this machine's own programs prints, trimmed; fails the case when it is missing.
std::string output_of(const std::vector<std::string>& argv) {
  const auto program = find_program(argv[0]);
  if (!program) {
    // ADD_FAILURE records the failure and lets the function go on to return a value, which a fatal
    // assertion could not do here.
    ADD_FAILURE() << argv[0] << " is not on PATH; scripts/setup installs it";
    return {};
  }
  std::vector<std::string> full = argv;
  full[0] = program->string();
  const char* path = std::getenv("PATH");
  // Building a string from a null pointer is undefined, so an unset PATH is passed on as empty
  // text.
  const auto done = run_program(full, {"PATH=" + std::string(path ? path : "")}, "", "/");
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return std::string(vintrel::utf8::trim(done.out));
}

TEST(SystemInfoTest, TheFactsOfThisMachineAgreeWithItsOwnTools) {
  const RuntimeFacts& facts = runtime_facts();
  // The same address on both calls shows that one stored object is handed out, not a fresh
  // reading.
  EXPECT_EQ(&runtime_facts(), &facts);  // read once

  // Both sides go through the same parser, so this checks where the release text comes from; the
  // parsing has its own table above.
  EXPECT_EQ(facts.os_version, version_triple(output_of({"uname", "-r"})));
  // Two absent values would also compare equal, so the version must be shown to exist.
  ASSERT_TRUE(facts.os_version.has_value());
  // The distribution's version text as the shell reads os-release.
  std::string version = output_of({"bash", "-c", ". /etc/os-release && echo \"$VERSION\""});
  // Follows the same fallback as the facts do: the pretty name counts only when there is no
  // version text.
  if (version.empty()) {
    version = output_of({"bash", "-c", ". /etc/os-release && echo \"$PRETTY_NAME\""});
  }
  EXPECT_EQ(facts.os_build, build_from_version_text(version));
  EXPECT_EQ(facts.webview_engine, "WebKitGTK");

  const char* language = std::getenv("LANGUAGE");
  const char* lang = std::getenv("LANG");
  // An unset variable is passed as absent, because getenv's null pointer must not be turned into a
  // string.
  EXPECT_EQ(facts.locale,
            facts_of({.language = language ? std::optional<std::string>(language) : std::nullopt,
                      .lang = lang ? std::optional<std::string>(lang) : std::nullopt})
                .locale);
  EXPECT_EQ(runtime_facts_json(), to_json(facts));
}

// The desktop program links WebKit, and the version is the loaded library's; this test program
// does not, until the case loads it.
TEST(SystemInfoTest, TheWebviewVersionIsTheLoadedWebKits) {
  // The default lookup covers what is already loaded in this process, so the absent version is
  // expected only while WebKit's symbol cannot be found.
  if (::dlsym(RTLD_DEFAULT, "webkit_get_major_version") == nullptr) {
    EXPECT_EQ(this_machine().webview_version, std::nullopt);
  }
  // RTLD_GLOBAL adds the library's symbols to the default lookup; without it they could be reached
  // only through the returned handle. The library is not closed again, so it stays loaded for the
  // rest of the process.
  ASSERT_NE(::dlopen("libwebkit2gtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
  // Asks this_machine and not runtime_facts, whose stored answer may have been read before WebKit
  // was loaded.
  EXPECT_EQ(this_machine().webview_version,
            output_of({"pkg-config", "--modversion", "webkit2gtk-4.1"}));
}

}  // namespace
}  // namespace kelvane::system_info
