/*
 * Checks how a tool result is turned into the text and class shown to the user. guard_user_notice
 * takes the result text and its error flag: known refusals become short notices classed
 * Redirected, other errors keep their text as Error, and successful results are Ok. The lengths of
 * two refusal texts are pinned as well, because recognising a refusal depends on its exact
 * wording.
 */
#include "app/session_display/guard_notice.h"

#include <gtest/gtest.h>

namespace kelvane::guard_notice {
namespace {

TEST(GuardNoticeTest, RefusalTextsKeepTheirLength) {
  // size() counts bytes, so replacing a plain character with one that takes several bytes fails
  // here too.
  EXPECT_EQ(kDevServerGuardRefusal.size(), 665u);
  EXPECT_EQ(kExternalBrowserRefusal.size(), 746u);
}

TEST(GuardNoticeTest, ResultsShowTheirNotices) {
  const std::string blocked = "blocked: ";
  struct Case {
    std::string_view name;
    std::string text;
    bool is_error;
    UserNotice expected;
  };
  // A refusal text counts only when the error flag is set, so a tool that merely prints it stays
  // Ok. The fixed refusals have to match to the end: one added space makes the result an ordinary
  // Error. The loop guard text carries a command and a count that vary, so it is recognised by its
  // opening. The recovery marker is replaced only together with its line feed.
  const Case cases[] = {
      {"ok", "done", false, {"done", NoticeClass::Ok}},
      {"ok with a refusal text",
       blocked + std::string(kDevServerGuardRefusal),
       false,
       {blocked + std::string(kDevServerGuardRefusal), NoticeClass::Ok}},
      {"credentials",
       blocked + std::string(kCredentialGuardRefusal),
       true,
       {std::string(kCredentialNotice), NoticeClass::Redirected}},
      {"dev server",
       blocked + std::string(kDevServerGuardRefusal),
       true,
       {std::string(kDevServerNotice), NoticeClass::Redirected}},
      {"browser",
       blocked + std::string(kExternalBrowserRefusal),
       true,
       {std::string(kExternalBrowserNotice), NoticeClass::Redirected}},
      {"loop guard",
       "blocked: [Loop guard] `ls` has already run 3 time(s)",
       true,
       {std::string(kLoopGuardNotice), NoticeClass::Redirected}},
      {"refusal with more text",
       blocked + std::string(kDevServerGuardRefusal) + " ",
       true,
       {blocked + std::string(kDevServerGuardRefusal) + " ", NoticeClass::Error}},
      {"other error", "blocked: no", true, {"blocked: no", NoticeClass::Error}},
      {"recovered",
       "[Recovery: confirmed result reused; tool not executed again]\nold output",
       false,
       {std::string(kRecoveredResultNotice) + "old output", NoticeClass::Ok}},
      {"marker without line feed",
       "[Recovery: confirmed result reused; tool not executed again]",
       false,
       {"[Recovery: confirmed result reused; tool not executed again]", NoticeClass::Ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares text and class together, so the right wording under the wrong class fails as well.
    EXPECT_EQ(guard_user_notice(c.text, c.is_error), c.expected);
  }
}

}  // namespace
}  // namespace kelvane::guard_notice
