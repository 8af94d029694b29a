/*
 * Checks the three questions asked of a kernel message: is it internal, is it a prompt the user
 * typed, and does it open a turn. The answers are tested side by side on the same messages because
 * they don't follow from one another.
 */
#include "app/session_store/prompt_rule.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kelvane::session_store {
namespace {

using vintrel::kernel::Message;

TEST(PromptRule, SortsUserMessagesIntoPromptsTurnOpenersAndInternalOnes) {
  struct Case {
    std::string_view name;
    Message message;
    bool internal;
    bool real_prompt;
    bool opens;
  };
  // Spaces or a line feed before the marker are skipped, but a marker later in the text leaves the
  // message a typed prompt. An empty prompt still counts as typed. Goal continuations are internal
  // and yet open a turn, so "internal" can't stand in for "opens no turn". The assistant row shows
  // that the role is checked before the text.
  const Case cases[] = {
      {"typed prompt", Message::user("修一下构建"), false, true, true},
      {"empty typed prompt", Message::user(""), false, true, true},
      {"synthetic brief", Message::synthetic_user("Handoff brief: ..."), true, false, false},
      {"compression notice", Message::user("  [Context was compressed: ...]"), true, false, false},
      {"auto-read", Message::user("[Auto-read from error: x]"), true, false, false},
      {"extra context", Message::user("[Additional context from user]: y"), true, false, false},
      {"output limit", Message::user("Output limit hit. Continue."), true, false, false},
      {"nudge", Message::user("[Agent nudge: keep going]"), true, false, false},
      {"goal continuation", Message::user("\n[Goal continuation] next step"), true, false, true},
      {"synthetic goal continuation", Message::synthetic_user("[Goal continuation] go"), true,
       false, true},
      {"assistant", Message::assistant("[Goal continuation]", {}), false, false, false},
      {"opening later in the text", Message::user("see [Agent nudge: x]"), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_internal_user_message(c.message), c.internal);
    EXPECT_EQ(is_real_prompt(c.message), c.real_prompt);
    EXPECT_EQ(opens_turn(c.message), c.opens);
  }
}

}  // namespace
}  // namespace kelvane::session_store
