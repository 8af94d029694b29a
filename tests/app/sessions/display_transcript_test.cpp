// The golden transcript (tests/fixtures/frontend_events/golden_transcript.jsonl) through the
// store's reload: the events a realistic conversation sends the page, recorded as the sink records
// them and saved beside the conversation as the turn hooks save it, must reload as the display the
// transcript states. The front end's reducer is held to the same transcript
// (frontend/tests/golden.test.ts): what the page shows live is what a reload shows.
//
// The transcript's lines, in the order things happen:
//   {"sent": {"content", "clientMessageId"}, "at"}   the user sends a message
//   {"event", "payload", "at"}                        the shell emits an event (without envelope)
//   {"save": n}                                       the turn hook saves the first n messages
//   {"body": [...]}                                   the engine's conversation at the end
//   {"display": [...]}                                what the reload must show
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "engine/kernel/message_json.h"
#include "engine/toolkit/json.h"
#include "tests/app/sessions/service_fixture.h"
#include "tests/support/test_paths.h"

namespace kelvane::sessions {
namespace {

using session_store::DisplayEventRecord;
using vintrel::json::Json;
using vintrel::kernel::Message;

constexpr std::string_view kSessionId = "golden";
constexpr std::string_view kWorkingDir = "/work/app";

std::vector<Json> transcript_lines() {
  std::ifstream in(test_paths::kGoldenTranscript);
  EXPECT_TRUE(in) << "cannot read " << test_paths::kGoldenTranscript;
  std::vector<Json> lines;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.empty()) continue;
    auto line = vintrel::json::parse_strict(text);
    EXPECT_TRUE(line) << "line " << number << ": " << line.error().message;
    if (line) lines.push_back(std::move(line).value());
  }
  return lines;
}

const Json* find_line(const std::vector<Json>& lines, std::string_view key) {
  for (const Json& line : lines) {
    if (line.contains(key)) return &line.at(key);
  }
  return nullptr;
}

class DisplayTranscriptTest : public ServiceTest {
 protected:
  // Moves the store's clock to the transcript's time of a line.
  void at(const Json& line) {
    const auto ms = line.at("at").get<std::int64_t>();
    const auto now = session_store::ms_since_epoch(clock_.wall_now());
    ASSERT_GE(ms, now) << "the transcript's times must not go back";
    clock_.advance(std::chrono::milliseconds(ms - now));
  }
};

TEST_F(DisplayTranscriptTest, TheGoldenTranscriptReloadsAsItsDisplay) {
  const std::vector<Json> lines = transcript_lines();
  const Json* body_line = find_line(lines, "body");
  ASSERT_NE(body_line, nullptr) << "the transcript has no body";
  auto body = vintrel::json::decode<std::vector<Message>>(*body_line, "$.body");
  ASSERT_TRUE(body) << body.error().message;

  seed({.id = std::string(kSessionId), .working_dir = std::string(kWorkingDir)});
  for (const Json& line : lines) {
    if (const auto sent = line.find("sent"); sent != line.end()) {
      at(line);
      ASSERT_TRUE(service_.register_user_message(kWorkingDir, kSessionId,
                                                 sent->at("clientMessageId").get<std::string>(),
                                                 sent->at("content").get<std::string>()));
    } else if (const auto name = line.find("event"); name != line.end()) {
      at(line);
      // The sink records what the sidecar keeps, stamped with the time it passes.
      if (!session_display::is_recordable_event(name->get<std::string>())) continue;
      ASSERT_TRUE(service_.append_display_events(
          kWorkingDir, kSessionId,
          {DisplayEventRecord{name->get<std::string>(), line.at("payload"),
                              session_store::ms_since_epoch(clock_.wall_now())}}));
    } else if (const auto saved = line.find("save"); saved != line.end()) {
      const auto count = saved->get<std::size_t>();
      ASSERT_LE(count, body->size());
      const std::vector<Message> prefix(body->begin(), body->begin() + count);
      ASSERT_TRUE(service_.save_kernel_messages(kSessionId, kWorkingDir, prefix));
    }
  }

  auto display = service_.load_kernel_display(kSessionId);
  ASSERT_TRUE(display) << display.error().display();
  const Json shown = session_store::display_messages_to_json(*display);
  const Json* expected = find_line(lines, "display");
  ASSERT_NE(expected, nullptr) << "the transcript has no display; the reload shows:\n"
                               << shown.dump(2);
  EXPECT_EQ(shown, *expected) << "the reload shows:\n" << shown.dump(2);
}

}  // namespace
}  // namespace kelvane::sessions
