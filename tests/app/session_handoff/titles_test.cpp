/*
 * Checks the two rules used to choose a session title: whether an existing title looks generated
 * by a machine, and whether a prompt can serve as a title instead. Both are pure text functions,
 * tested near their limits.
 */
#include "app/session_handoff/titles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvane::session_handoff {
namespace {

// Near misses matter most here. The second UUID has 11 digits in its last group instead of 12 and
// is not a machine title, and a/b lacks the file ending that src/main.rs has.
TEST(HandoffTitles, MachineTitles) {
  struct Case {
    std::string_view title;
    bool machine;
  };
  const Case cases[] = {
      {"", true},
      {"  ", true},
      {"新会话", true},
      {" 3F2A9C1E-1b2c-4d5e-8f90-0a1b2c3d4e5f ", true},
      {"3f2a9c1e-1b2c-4d5e-8f90-0a1b2c3d4e5", false},
      {"src/main.rs", true},
      {"C:\\work\\a.txt", true},
      {"0123456789abcdef", true},
      {"0123456789abcde", false},  // 15 bytes
      {"12345678901234567890", true},
      {"aGVsbG8gd29ybGQ1Mg==", true},
      {"abcdefghijklmnopqrst", false},  // no digit
      {"conversation-7f3a_b", true},
      {"Session-42", true},
      {"session-", false},
      {"session- x", false},
      {"Fix login page", false},
      {"修复 登录", false},
      {"a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(looks_like_machine_title(c.title), c.machine);
  }
}

// Runs of whitespace, line feeds included, shrink to one space, and 200 letters are cut to 80.
TEST(HandoffTitles, PromptCandidates) {
  struct Case {
    std::string_view name;
    std::string prompt;
    std::optional<std::string> candidate;
  };
  const Case cases[] = {
      {"blank", " \n ", std::nullopt},
      {"a transcript", ">>> TRANSCRIPT START\nx", std::nullopt},
      {"an environment block", "  <environment_context>x", std::nullopt},
      {"collapsed", "  fix \n the   bug ", "fix the bug"},
      {"long", std::string(200, 'p'), std::string(80, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_title_candidate(c.prompt), c.candidate);
  }
}

}  // namespace
}  // namespace kelvane::session_handoff
