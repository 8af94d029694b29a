#include "app/kernel_host/driver/approval_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/kernel_host/telemetry/records.h"
#include "engine/toolkit/json.h"
#include "tests/app/kernel_host/telemetry/telemetry_fixture.h"

namespace kelvane::approval_store {
namespace {

using Names = std::vector<std::string>;
using vintrel::json::Json;

constexpr sqlite::Sql kRows =
    "SELECT call_id || '|' || COALESCE(request_id, 'NULL') || '|' || COALESCE(tool, 'NULL') || "
    "'|' || COALESCE(command_name, 'NULL') || '|' || state || '|' || "
    "COALESCE(resolved_by, 'NULL') || '|' || COALESCE(wait_ms, 'NULL') FROM approval_audit "
    "WHERE session_id = 's1' ORDER BY id";

struct Emitted {
  std::string name;
  Json payload;
};

class ApprovalStoreTest : public telemetry::TelemetryTest {
 protected:
  ApprovalStore store_{"s1",
                       [this](std::string_view name, Json payload) {
                         emitted_.push_back({std::string(name), std::move(payload)});
                       },
                       clock_};
  std::vector<Emitted> emitted_;

  Names rows() {
    sqlite::Connection db = raw();
    return texts(db, kRows);
  }
};

TEST_F(ApprovalStoreTest, DecisionsResolveToTheirStatesExactly) {
  struct Case {
    std::string_view decision;
    ApprovalState state;
  };
  const Case cases[] = {
      {"allow", ApprovalState::ApprovedOnce}, {"allow_always", ApprovalState::ApprovedAlways},
      {"deny", ApprovalState::Denied},        {"Allow", ApprovalState::Denied},
      {"allow ", ApprovalState::Denied},      {"", ApprovalState::Denied},
      {"always", ApprovalState::Denied},
  };
  std::uint64_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.decision));
    const std::string call = "call-" + std::to_string(++request);
    EXPECT_EQ(store_.register_call(call, request, "edit_file", std::nullopt), std::nullopt);
    clock_.advance(std::chrono::milliseconds(40));
    EXPECT_EQ(store_.resolve(call, c.decision, ResolvedBy::User),
              (ResolveOutcome{ResolveOutcome::Resolved{c.state, request}}));
    EXPECT_EQ(emitted_.back().name, "agent-approval-resolved");
    EXPECT_EQ(emitted_.back().payload.dump(), Json({{"call_id", call},
                                                    {"resolved_by", "user"},
                                                    {"state", state_text(c.state)},
                                                    {"tool_name", "edit_file"}})
                                                  .dump());
  }
  const Names got = rows();
  ASSERT_EQ(got.size(), 2 * std::size(cases));
  EXPECT_EQ(got[0], "call-1|1|edit_file|NULL|pending|NULL|NULL");
  EXPECT_EQ(got[1], "call-1|1|edit_file|NULL|approved_once|user|40");
  EXPECT_EQ(got[3], "call-2|2|edit_file|NULL|approved_always|user|40");
}

TEST_F(ApprovalStoreTest, ASecondResolutionIsSupersededAndSilent) {
  (void)store_.register_call("c1", 7, "bash", std::string("git"));
  EXPECT_TRUE(store_.resolve("c1", "allow", ResolvedBy::User).resolved());
  const std::size_t events = emitted_.size();
  EXPECT_EQ(store_.resolve("c1", "deny", ResolvedBy::PermissionMode),
            (ResolveOutcome{ResolveOutcome::AlreadyFinished{}}));
  EXPECT_EQ(store_.resolve_timed_out("c1"), (ResolveOutcome{ResolveOutcome::AlreadyFinished{}}));
  EXPECT_EQ(store_.resolve("nobody", "allow", ResolvedBy::User),
            (ResolveOutcome{ResolveOutcome::Unknown{}}));
  EXPECT_EQ(store_.resolve_timed_out("nobody"), (ResolveOutcome{ResolveOutcome::Unknown{}}));
  EXPECT_EQ(emitted_.size(), events);
  EXPECT_EQ(rows(), (Names{"c1|7|bash|git|pending|NULL|NULL", "c1|7|bash|git|approved_once|user|0",
                           "c1|7|bash|git|superseded|permission_mode|NULL"}));
}

TEST_F(ApprovalStoreTest, TimeOutsAndCancelsFinishPendingCalls) {
  // Nothing pending: no id, no event, and (counted below) no row.
  EXPECT_TRUE(store_.cancel_all(ResolvedBy::RuntimeCancel).empty());
  EXPECT_TRUE(emitted_.empty());
  for (int i = 1; i <= 4; ++i) {
    (void)store_.register_call("c" + std::to_string(i), i, "write_file", std::nullopt);
  }
  clock_.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(store_.resolve_timed_out("c4"),
            (ResolveOutcome{ResolveOutcome::Resolved{ApprovalState::TimedOut, 4}}));
  std::vector<std::string> cancelled = store_.cancel_all(ResolvedBy::RuntimeCancel);
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, (Names{"c1", "c2", "c3"}));
  EXPECT_EQ(emitted_.size(), 4u);
  EXPECT_EQ(store_.pending_count(), 0u);
  const Names got = rows();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[4], "c4|4|write_file|NULL|timed_out|delivery_timeout|250");
  for (std::size_t i = 5; i < 8; ++i) {
    EXPECT_NE(got[i].find("|cancelled|runtime_cancel|250"), std::string::npos) << got[i];
  }
  EXPECT_EQ(store_.resolve("c1", "allow", ResolvedBy::User),
            (ResolveOutcome{ResolveOutcome::AlreadyFinished{}}));
}

TEST_F(ApprovalStoreTest, RegisteringAgainStartsTheCallOver) {
  (void)store_.register_call("c1", 1, "bash", std::nullopt);
  EXPECT_TRUE(store_.resolve("c1", "deny", ResolvedBy::User).resolved());
  EXPECT_EQ(store_.register_call("c1", 2, "bash", std::nullopt), std::nullopt);
  EXPECT_EQ(store_.resolve("c1", "allow", ResolvedBy::User),
            (ResolveOutcome{ResolveOutcome::Resolved{ApprovalState::ApprovedOnce, 2}}));
}

// The engine's request of a replaced pending call still waits for an answer: the caller learns
// its id so that it can answer it, and the newer request is the one that resolves.
TEST_F(ApprovalStoreTest, ReplacingAPendingCallHandsBackTheOlderRequest) {
  (void)store_.register_call("c1", 1, "bash", std::nullopt);
  EXPECT_EQ(store_.register_call("c1", 2, "bash", std::nullopt), std::optional<std::uint64_t>(1));
  EXPECT_TRUE(emitted_.empty());
  EXPECT_EQ(store_.resolve("c1", "allow", ResolvedBy::User),
            (ResolveOutcome{ResolveOutcome::Resolved{ApprovalState::ApprovedOnce, 2}}));
  EXPECT_EQ(store_.pending_count(), 0u);
}

TEST_F(ApprovalStoreTest, ApprovedCallsAreFoundInTheAudit) {
  (void)store_.register_call("yes", 1, "bash", std::nullopt);
  (void)store_.resolve("yes", "allow_always", ResolvedBy::User);
  (void)store_.register_call("no", 2, "bash", std::nullopt);
  (void)store_.resolve("no", "deny", ResolvedBy::User);
  EXPECT_TRUE(telemetry::has_approved_approval("s1", "yes"));
  EXPECT_FALSE(telemetry::has_approved_approval("s1", "no"));
  EXPECT_FALSE(telemetry::has_approved_approval("s2", "yes"));
}

}  // namespace
}  // namespace kelvane::approval_store
