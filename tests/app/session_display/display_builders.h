// Small builders for the display-sidecar tests: display messages, tool calls and recorded events
// written in one line each, and a fixture whose case has its own HOME (the logs live under it).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/session_display/display_sidecar.h"
#include "engine/toolkit/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace kelvane::session_display::test {

using vintrel::json::Json;
using Assistant = DisplayMessage::Assistant;
using User = DisplayMessage::User;
using ErrorMessage = DisplayMessage::Error;
using session_store::DisplayToolCall;

// The two trailing members are set to empty and nullopt explicitly, so a record built here
// compares equal only to one that also has nothing there.
inline DisplayMessage user(std::string content) {
  return User{std::move(content), {}, std::nullopt};
}

inline Assistant turn(std::string content, std::string status = "completed") {
  Assistant a;
  a.content = std::move(content);
  a.status = std::move(status);
  return a;
}

// Goes through turn() and converts the result to the general message type. Use turn() itself where
// a test still has to fill in fields of the Assistant before wrapping it.
inline DisplayMessage assistant(std::string content, std::string status = "completed") {
  return turn(std::move(content), std::move(status));
}

inline DisplayMessage error_message(std::string message, std::optional<std::uint64_t> at = {},
                                    std::optional<std::string> category = {}) {
  return ErrorMessage{std::move(message), at, std::move(category)};
}

inline DisplayToolCall call(std::string id, std::string name, std::string arguments = "") {
  DisplayToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

// Without data the payload is an empty object, not null. A test that wants a null payload passes
// nullptr, as the turn-end cases do.
inline DisplayEventRecord ev(std::string type, Json data = Json::object(), std::int64_t at = 0) {
  return {std::move(type), std::move(data), at};
}

// Sets version 1 because a default-constructed sidecar has version 0 and would be written out as
// such.
inline DisplaySessionSidecar with_events(std::vector<DisplayEventRecord> events) {
  DisplaySessionSidecar sidecar;
  sidecar.version = 1;
  sidecar.events = std::move(events);
  return sidecar;
}

// Keeps the order and repeats of the events, so a comparison with a list of names also catches an
// event recorded twice or moved.
inline std::vector<std::string> event_types(const DisplaySessionSidecar& sidecar) {
  std::vector<std::string> out;
  for (const DisplayEventRecord& e : sidecar.events) out.push_back(e.event_type);
  return out;
}

class DisplayTest : public ::testing::Test {
 protected:
  // dir_ has to stay declared before home_: members are initialised in declaration order, and
  // home_ takes its value from dir_.path(). They are destroyed in reverse, so home_ goes while the
  // folder object still exists.
  kelvane::testing::TempDir dir_;
  kelvane::testing::ScopedEnv home_{"HOME", dir_.path().string()};
};

}  // namespace kelvane::session_display::test
