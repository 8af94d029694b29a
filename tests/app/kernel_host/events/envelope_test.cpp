/*
 * Sends front-end events through the emit functions into a RecordingEmitter, then compares the
 * recorded names and dumped payloads as exact text. emit_agent_event merges the caller's payload
 * into an object that holds the type, session id and working directory, while the application
 * emitters send their payload bare. Because the comparison is textual, member order is checked as
 * well as content.
 */
#include "app/kernel_host/events/envelope.h"

#include <gtest/gtest.h>

#include "tests/support/recording_emitter.h"

namespace kelvane::events {
namespace {

using kelvane::testing::RecordingEmitter;

TEST(EnvelopeTest, PayloadMembersJoinTheEnvelopeAndWin) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string_view sent;
  };
  // A payload member that the envelope already has replaces the value in place: session_id stays
  // second but reads "other", while the new turn_id goes to the end. A payload that is not an
  // object adds nothing, yet the event is still sent.
  const Case cases[] = {
      {"object", R"({"text":"hi","index":2})",
       R"({"type":"agent-text-delta","session_id":"s1","working_dir":"/w","text":"hi","index":2})"},
      {"empty object", R"({})",
       R"({"type":"agent-text-delta","session_id":"s1","working_dir":"/w"})"},
      {"own session id", R"({"session_id":"other","turn_id":3})",
       R"({"type":"agent-text-delta","session_id":"other","working_dir":"/w","turn_id":3})"},
      {"a string is dropped", R"("just text")",
       R"({"type":"agent-text-delta","session_id":"s1","working_dir":"/w"})"},
      {"null is dropped", R"(null)",
       R"({"type":"agent-text-delta","session_id":"s1","working_dir":"/w"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEmitter windows;
    emit_agent_event(windows, "agent-text-delta", "s1", "/w", Json::parse(c.payload));
    ASSERT_EQ(windows.events().size(), 1u);
    EXPECT_EQ(windows.events()[0].name, "agent-text-delta");
    EXPECT_EQ(vintrel::json::dump(windows.events()[0].payload), c.sent);
  }
}

TEST(EnvelopeTest, ApplicationEventsGoWithoutTheEnvelope) {
  RecordingEmitter windows;
  windows.refuse();  // a failed emit is not reported to the caller
  emit_auth_deeplink(windows, "sid-1");
  emit_open_workspace(windows, "/work/项目");
  // With no error text the key is left out altogether, not written as null.
  emit_mcp_connect(windows, {"fs", "connected", std::nullopt, "/w"});
  emit_mcp_connect(windows, {"git", "failed", "spawn failed", "/w"});
  const auto sent = windows.events();
  // The emitter records events even while refusing them, so four are expected. Stopping here on a
  // mismatch also keeps expected[i] in range below.
  ASSERT_EQ(sent.size(), 4u);
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"auth-deeplink", R"({"sid":"sid-1"})"},
      {"open-workspace", R"({"path":"/work/项目"})"},
      {"mcp-connect", R"({"server":"fs","state":"connected","working_dir":"/w"})"},
      {"mcp-connect",
       R"({"server":"git","state":"failed","error":"spawn failed","working_dir":"/w"})"},
  };
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].name, expected[i].first);
    EXPECT_EQ(vintrel::json::dump(sent[i].payload), expected[i].second);
  }
}

}  // namespace
}  // namespace kelvane::events
