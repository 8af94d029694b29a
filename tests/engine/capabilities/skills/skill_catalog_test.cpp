#include "engine/capabilities/skills/skill_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/capabilities/session/session_context.h"
#include "engine/capabilities/skills/skill_registry.h"
#include "engine/kernel/agent/builder.h"
#include "engine/kernel/conversation.h"
#include "tests/support/scripted_provider.h"
#include "tests/support/temp_dir.h"

namespace vintrel::skills {
namespace {

using kelvane::testing::TempDir;
using kernel::Message;
using kernel::Role;

// The kept lines of a catalogue: everything after the header and the preamble.
std::vector<std::string> lines_of(const std::string& catalog) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= catalog.size()) {
    const std::size_t end = catalog.find('\n', at);
    lines.push_back(catalog.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  lines.erase(lines.begin(), lines.begin() + 2);
  return lines;
}

TEST(SkillCatalogTest, SourceRanksAndMentions) {
  EXPECT_EQ(source_rank("/h/.claude/skills/a/SKILL.md"), 1);
  EXPECT_EQ(source_rank("/h/.agents/skills/a/SKILL.md"), 2);
  EXPECT_EQ(source_rank("/h/.vintrel/skills/a/SKILL.md"), 3);
  struct Case {
    std::string_view text;
    bool mentioned;
  };
  const Case cases[] = {
      {"please use deploy", true},
      {"Use DEPLOY.", true},
      {"deploy", true},
      {"deploy-prod", false},
      {"redeploy", false},
      {"deploy_x", false},
      {"skills:deploy", false},
      {"deploy\u00e9", true},
      {"(deploy)", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_skill(c.text, "deploy"), c.mentioned);
  }
  EXPECT_FALSE(mentions_skill("text", ""));
}

TEST(SkillCatalogTest, OrdersMentionedThenByRankThenByKey) {
  const std::vector<CatalogEntry> entries = {{"zeta", "z", 3}, {"deploy", "d", 3},
                                             {"beta", "b", 2}, {"alpha", "a", 1},
                                             {"aa", "x", 3},   {"gamma", "g", 1}};
  const std::vector<std::string> mentioned = {"deploy"};
  const std::string catalog = render_skill_catalog_prioritizing(entries, mentioned).value();
  EXPECT_TRUE(catalog.starts_with("=== AVAILABLE SKILLS ===\nSkills are reusable instruction"));
  EXPECT_EQ(lines_of(catalog), (std::vector<std::string>{"- deploy: d", "- alpha: a", "- gamma: g",
                                                         "- beta: b", "- aa: x", "- zeta: z"}));
  EXPECT_FALSE(catalog.ends_with("\n"));
  EXPECT_FALSE(render_skill_catalog_prioritizing({}, {}).has_value());
}

TEST(SkillCatalogTest, CutsLongDescriptionsAndKeepsWithinTheBudget) {
  const std::string long_description(3000, 'd');
  const std::string single =
      render_skill_catalog_prioritizing({{"one", long_description, 3}}, {}).value();
  EXPECT_EQ(lines_of(single),
            std::vector<std::string>{"- one: " + std::string(1024, 'd') + "\xE2\x80\xA6"});

  // 200 lines of 99 bytes each cost 100: 80 fit in 8000 bytes.
  std::vector<CatalogEntry> many;
  for (int i = 0; i < 200; ++i) {
    std::string key = std::to_string(i);
    key = "s" + std::string(3 - key.size(), '0') + key;  // s000 ... s199
    many.push_back({key, std::string(99 - 2 - 4 - 2, 'x'), 3});
  }
  // A longer line that does not fit is dropped while later shorter lines still go in.
  many.insert(many.begin() + 79, CatalogEntry{"s078z", std::string(500, 'y'), 3});
  const std::vector<std::string> kept =
      lines_of(render_skill_catalog_prioritizing(many, {}).value());
  ASSERT_EQ(kept.size(), 81u);
  EXPECT_EQ(kept[78].substr(0, 6), "- s078");
  EXPECT_EQ(kept[79].substr(0, 6), "- s079");
  EXPECT_EQ(kept[80], "... and 121 more lower-priority skills not shown.");
}

TEST(SkillCatalogTest, RegistryRendersMentionedSkillsFirst) {
  TempDir root;
  root.write(".claude/skills/alpha/SKILL.md", "Alpha.");
  root.write("plain/deploy/SKILL.md", "Deploy.");
  const SkillRegistry registry =
      SkillRegistry::load({root.path() / ".claude/skills", root.path() / "plain"});
  EXPECT_EQ(lines_of(registry.render_catalog_prioritizing("ship it with deploy").value()),
            (std::vector<std::string>{"- deploy: Deploy.", "- alpha: Alpha."}));
  EXPECT_EQ(lines_of(registry.render_catalog_prioritizing("").value()),
            (std::vector<std::string>{"- alpha: Alpha.", "- deploy: Deploy."}));
  EXPECT_FALSE(SkillRegistry::load({}).render_catalog_prioritizing("x").has_value());
}

TEST(SkillCatalogTest, HookPlacesReplacesAndRemovesTheCatalogue) {
  const std::string old_catalog = std::string(kCatalogHeader) + "\nold";
  struct Case {
    std::string_view name;
    std::optional<std::string> catalog;
    std::vector<Message> before;
    std::vector<Message> after;
  };
  const Case cases[] = {
      {"after the leading system messages",
       "NEW",
       {Message::system("prompt"), Message::system("ctx"), Message::user("hi")},
       {Message::system("prompt"), Message::system("ctx"), Message::system("NEW"),
        Message::user("hi")}},
      {"empty conversation", "NEW", {}, {Message::system("NEW")}},
      {"replaced in place after user messages",
       "NEW",
       {Message::system("prompt"), Message::user("hi"), Message::system(old_catalog)},
       {Message::system("prompt"), Message::user("hi"), Message::system("NEW")}},
      {"removed without skills",
       std::nullopt,
       {Message::system("prompt"), Message::system(old_catalog), Message::user("hi")},
       {Message::system("prompt"), Message::user("hi")}},
      {"nothing without skills", std::nullopt, {Message::user("hi")}, {Message::user("hi")}},
      {"a user message with the header is not it",
       "NEW",
       {Message::user(old_catalog)},
       {Message::system("NEW"), Message::user(old_catalog)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::Conversation conversation(c.before);
    SkillCatalogHook hook(c.catalog);
    hook.session_start(conversation, true);
    EXPECT_EQ(conversation.messages, c.after);
  }
}

TEST(SkillCatalogTest, SessionStartHooksPlaceTheirMessagesInARunningSession) {
  TempDir project;
  TempDir data;
  const auto provider = std::make_shared<kelvane::testing::ScriptedProvider>();
  provider->push(kelvane::testing::ScriptedReply::events(
      {kernel::StreamEvent::TextDelta{"ok"}, kernel::StreamEvent::Done{}}));
  kernel::AgentBuilder builder;
  builder.system_prompt = "be brief";
  auto hooks =
      std::make_shared<kernel::HookChain>(std::vector<std::shared_ptr<kernel::LifecycleHooks>>{
          std::make_shared<session::SessionContextHook>(project.path(), data.path()),
          std::make_shared<SkillCatalogHook>("=== AVAILABLE SKILLS ===\nlist")});
  auto agent = std::move(builder)
                   .provider(provider)
                   .tools(kernel::ToolRegistry().mount({}))
                   .hook(hooks)
                   .build();
  ASSERT_TRUE(agent.has_value());
  kernel::AgentHandle handle = std::move(*agent).spawn();
  (void)handle.commands.send(kernel::AgentCommand::SendMessage{"hi", {}});
  ASSERT_TRUE(provider->wait_for_requests(1));
  const std::vector<Message> sent = provider->requests()[0].messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], Message::system("be brief"));
  EXPECT_TRUE(sent[1].text.starts_with(session::kSessionContextHeader));
  EXPECT_EQ(sent[2], Message::system("=== AVAILABLE SKILLS ===\nlist"));
  EXPECT_EQ(sent[3].text, "hi");
}

}  // namespace
}  // namespace vintrel::skills
