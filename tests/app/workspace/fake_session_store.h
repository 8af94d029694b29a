// A session store stand-in for the registry's tests: it serves the folders, the marker and the
// backfill from a shared state that the test sets up and reads back, and can fail each call.
//
//   auto sessions = std::make_shared<FakeSessionStore>();
//   sessions->state->dirs = {"/w/app"};
//   auto service = WorkspaceService::new_at(dir, {.sessions = sessions, .clock = &clock});
//   EXPECT_EQ(sessions->state->marker, "1");
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/workspace/session_store_link.h"

namespace kelvane::workspace::testing {

struct FakeSessionState {
  std::vector<std::string> dirs;
  std::optional<std::string> marker;  // the value of "project_id_backfill"
  bool open_fails = false;
  bool dirs_fail = false;
  bool marker_read_fails = false;
  bool marker_write_fails = false;
  bool backfill_fails = false;

  std::vector<std::filesystem::path> opened;                                // every path asked for
  std::vector<std::vector<std::pair<std::string, std::string>>> backfills;  // pairs of each call
};

// A failure of the fake. Kept out of line: inlined into the callers' Result conversions, GCC 12
// at -O1 reports the moved-from message string as possibly uninitialised.
[[gnu::noinline]] inline vintrel::Err<AppError> fake_failure(std::string_view text) {
  return vintrel::Err(AppError::msg(text));
}

class FakeSessionStore final : public SessionStoreLink {
 public:
  std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();

  Result<std::unique_ptr<SessionDatabase>, AppError>
  open(const std::filesystem::path& path) override {
    state->opened.push_back(path);
    if (state->open_fails) return fake_failure("database is locked");
    return std::unique_ptr<SessionDatabase>(std::make_unique<Database>(state));
  }

 private:
  class Database final : public SessionDatabase {
   public:
    explicit Database(std::shared_ptr<FakeSessionState> state) : state_(std::move(state)) {}

    Result<std::vector<std::string>, AppError> distinct_project_group_dirs() override {
      if (state_->dirs_fail) return fake_failure("no such table: sessions");
      return state_->dirs;
    }
    Result<std::optional<std::string>, AppError> meta_get(std::string_view key) override {
      if (state_->marker_read_fails) return fake_failure("disk I/O error");
      if (key != kBackfillMarkerKey) return std::optional<std::string>();
      return state_->marker;
    }
    Result<void, AppError> meta_set(std::string_view key, std::string_view value) override {
      if (state_->marker_write_fails) return fake_failure("attempt to write a readonly database");
      if (key == kBackfillMarkerKey) state_->marker = std::string(value);
      return {};
    }
    Result<std::uint64_t, AppError>
    backfill_project_ids(const std::vector<std::pair<std::string, std::string>>& pairs) override {
      state_->backfills.push_back(pairs);
      if (state_->backfill_fails) return fake_failure("database disk image is malformed");
      return std::uint64_t{0};
    }

   private:
    std::shared_ptr<FakeSessionState> state_;
  };
};

}  // namespace kelvane::workspace::testing
