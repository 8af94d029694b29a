#include "app/kernel_host/hooks/session_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/utf8.h"
#include "tests/support/temp_dir.h"

namespace kelvane::hooks {
namespace {

using kelvane::testing::TempDir;
using vintrel::kernel::Conversation;
using vintrel::kernel::Message;

constexpr std::string_view kMemoryHeading =
    "=== MEMORY ===\nThe user has asked you to remember these facts and preferences:\n";

TEST(SessionMemoryTest, TheTextHasASectionPerKindOfFact) {
  struct Case {
    std::string_view name;
    MemoryFacts facts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing remembered", {}, ""},
      {"global facts only",
       {{"Prefers tabs", "Answers in English"}, {}},
       std::string(kMemoryHeading) + "\n[Global]\n- Prefers tabs\n- Answers in English\n"},
      {"project facts only",
       {{}, {"Uses pnpm"}},
       std::string(kMemoryHeading) + "\n[Project: shop]\n- Uses pnpm\n"},
      {"both",
       {{"Prefers tabs"}, {"Uses pnpm", "Deploys on Fridays"}},
       std::string(kMemoryHeading) +
           "\n[Global]\n- Prefers tabs\n\n[Project: shop]\n- Uses pnpm\n- Deploys on Fridays\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_text(c.facts, "shop"), c.expected);
  }
}

TEST(SessionMemoryTest, ALongMemoryIsCutTo4000CharactersAndSaysSo) {
  std::string fact;
  for (int i = 0; i < 2500; ++i) fact += "记";  // two thousand five hundred characters
  const std::string text = memory_text({{fact, fact}, {}}, "shop");
  EXPECT_TRUE(text.starts_with(kMemoryHeading));
  EXPECT_TRUE(text.ends_with("\n[...truncated, open Settings > Memory to review]"));
  const std::string_view kept =
      std::string_view(text).substr(0, text.size() - std::string_view("\n[...truncated, open "
                                                                      "Settings > Memory to "
                                                                      "review]")
                                                         .size());
  EXPECT_EQ(vintrel::utf8::char_count(kept), 4000u);

  const std::string fits = memory_text({{std::string(100, 'a')}, {}}, "shop");
  EXPECT_EQ(fits.find("truncated"), std::string::npos);
}

TEST(SessionMemoryTest, FactsComeFromTheUserFileAndEachProjectFileOnce) {
  TempDir dir;
  const auto user = dir.write("home/memory.md", "# Memory\n- Prefers tabs\n");
  const auto engine = dir.write("project/.vintrel/memory.md", "- Uses pnpm\n");
  const auto product = dir.write("project/.kelvane/memory.md", "- Deploys on Fridays\n");
  const MemoryFacts facts =
      load_memory_facts(SessionMemoryFiles{user,
                                           {engine, dir.path() / "project/./.vintrel/memory.md",
                                            product, dir.path() / "project/missing/memory.md"}});
  EXPECT_EQ(facts, (MemoryFacts{{"Prefers tabs"}, {"Uses pnpm", "Deploys on Fridays"}}));

  EXPECT_EQ(load_memory_facts(SessionMemoryFiles{dir.path() / "nowhere.md", {}}), MemoryFacts{});
}

TEST(SessionMemoryTest, SessionStartAddsRefreshesOrRemovesTheMemoryMessage) {
  const std::string old_memory = std::string(kMemoryHeading) + "\n[Global]\n- Old fact\n";
  const std::string new_memory = std::string(kMemoryHeading) + "\n[Global]\n- Prefers tabs\n";
  struct Case {
    std::string_view name;
    bool remembered;
    bool resumed;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const std::vector<Case> cases = {
      {"a new conversation gets it after its system messages",
       true,
       false,
       {Message::system("persona"), Message::system("date")},
       {Message::system("persona"), Message::system("date"), Message::system(new_memory)}},
      {"a new conversation without facts gets nothing",
       false,
       false,
       {Message::system("persona")},
       {Message::system("persona")}},
      {"a restored one is refreshed in place",
       true,
       true,
       {Message::system("persona"), Message::system(old_memory), Message::system("date"),
        Message::user("hi")},
       {Message::system("persona"), Message::system(new_memory), Message::system("date"),
        Message::user("hi")}},
      {"a restored one loses it when nothing is remembered",
       false,
       true,
       {Message::system("persona"), Message::system(old_memory), Message::user("hi")},
       {Message::system("persona"), Message::user("hi")}},
      {"a restored one without it gets it at the head",
       true,
       true,
       {Message::system("persona"), Message::user("hi"), Message::assistant("hello", {})},
       {Message::system("persona"), Message::system(new_memory), Message::user("hi"),
        Message::assistant("hello", {})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto user =
        c.remembered ? dir.write("memory.md", "- Prefers tabs\n") : dir.path() / "memory.md";
    SessionMemoryHook hook("shop", SessionMemoryFiles{user, {}});
    Conversation conversation(c.before);
    hook.session_start(conversation, c.resumed);
    EXPECT_EQ(conversation.messages, c.after);
    if (c.resumed) {
      hook.session_start(conversation, c.resumed);
      EXPECT_EQ(conversation.messages, c.after) << "a second restore changes nothing more";
    }
  }
}

}  // namespace
}  // namespace kelvane::hooks
