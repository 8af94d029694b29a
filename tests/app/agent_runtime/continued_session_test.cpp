// A continued session over the real stack: started from a continuity artifact into the case's
// session database, then its first turn sent through agent_start to the user's own provider, a
// loopback OpenAI-compatible service. The model sees the receiver brief and the visible message
// before the user's first words.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/session_continuity/continuation.h"
#include "tests/app/agent_runtime/session_start_fixture.h"

namespace kelvane::agent_runtime {
namespace {

using testing::Json;
using testing::says;
using testing::SessionStartTest;

TEST_F(SessionStartTest, AContinuedSessionsFirstTurnCarriesTheBriefToTheModel) {
  session_continuity::ContinuityArtifact artifact;
  artifact.artifact_id = "claude-0123456789ab";
  artifact.source_ref = {"claude", "/h/.claude/projects/p/s1.jsonl", "s1", "main", "shop"};
  artifact.model = "own-model";
  artifact.work_dir = project_.string();
  artifact.receiver_brief = "# 接手简报\n\n目标：修复购物车结算 BRIEF-MARK";
  artifact.view.summary = "修复购物车结算";
  artifact.view.next_steps = {"推送分支"};

  const session_continuity::ProjectOf no_project = [](std::string_view) {
    return std::optional<std::string>();
  };
  auto started =
      session_continuity::start_continuation(*sessions_, artifact, "own-model", "mine", no_project);
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(started->is_general);

  server_.push(says("已核实，继续推送分支"));
  ASSERT_TRUE(start("继续吧 USER-MARK", started->session_id, started->working_dir));
  ASSERT_TRUE(wait_for_events("agent-turn-complete", 1));
  ASSERT_TRUE(server_.wait_for_requests(1));
  const Json body = Json::parse(server_.requests()[0].body);
  EXPECT_EQ(body.at("model"), "own-model");
  const std::string sent = server_.requests()[0].body;
  const std::size_t brief = sent.find("BRIEF-MARK");
  const std::size_t shown = sent.find("已从 Claude Code 会话接力。");
  const std::size_t user = sent.find("USER-MARK");
  ASSERT_NE(brief, std::string::npos) << sent;
  ASSERT_NE(shown, std::string::npos) << sent;
  ASSERT_NE(user, std::string::npos) << sent;
  EXPECT_LT(brief, shown);
  EXPECT_LT(shown, user);
}

}  // namespace
}  // namespace kelvane::agent_runtime
