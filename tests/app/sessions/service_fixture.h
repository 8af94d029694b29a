// The fixture of the SessionService tests beyond the sidecar writers: the store's fixture (a
// temporary HOME with a fresh database path), a manual clock, a service over both, and a helper
// that stores a session with a conversation and chosen columns as a real writer would. The
// helpers' bodies are in service_fixture.cpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/kernel_host/plugins/experts.h"
#include "app/session_store/rows.h"
#include "app/session_store/stored_goal.h"
#include "app/sessions/session_service.h"
#include "engine/kernel/message.h"
#include "engine/toolkit/clock.h"
#include "tests/app/session_store/goal_texts.h"
#include "tests/app/session_store/store_fixture.h"

namespace kelvane::sessions {

inline constexpr std::int64_t kFixtureNowMs = 1'750'000'000'000;

// The experts of a home without installed plugins: none.
class NoExperts final : public plugins::ExpertCatalog {
 public:
  [[nodiscard]] std::vector<plugins::ExpertSpec> installed_plugin_experts() const override {
    return {};
  }
};

struct Seed {
  std::string id;
  std::string name = "会话";
  std::string working_dir = "/work/app";
  std::vector<vintrel::kernel::Message> messages{};
  std::int64_t updated_at = 1'700'000'000'000;
  std::optional<std::int64_t> pinned_at{};
  session_settings::SessionKind kind = session_settings::SessionKind::Project;
  std::optional<std::string> model{};
  session_settings::PermissionMode mode = session_settings::PermissionMode::AcceptEdits;
  std::optional<std::string> group_dir{};
  std::optional<std::string> project_id{};
  std::optional<session_store::StoredGoal> goal{};
  std::uint64_t goal_generation = 0;
};

class ServiceTest : public session_store::StoreTest {
 protected:
  // Stores the session through the store's own writer, then sets the times and the pin.
  void seed(const Seed& s);

  session_store::SessionRow stored(std::string_view id);

  std::int64_t number_of_sessions();

  // The session's text in the search index.
  std::string indexed(std::string_view id);

  // Replaces the stored body text as it is, bypassing the writers' guard (a damaged file).
  void put_raw_body(std::string_view id, std::string_view body);

  vintrel::ManualClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kFixtureNowMs))};
  SessionService service_{db_path(), clock_};
};

}  // namespace kelvane::sessions
