// LogCapture: collects the engine's diagnostic lines (without their line feed) for the life of the
// object instead of writing them to standard error.
//
//   LogCapture logs;
//   run_code_under_test();
//   EXPECT_EQ(logs.count("provider open retry budget exhausted"), 1u);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/log.h"

namespace kelvane::testing {

class LogCapture {
 public:
  LogCapture() : state_(std::make_shared<State>()) {
    previous_ = vintrel::log::set_sink([state = state_](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::lock_guard guard(state->mutex);
      state->lines.emplace_back(line);
    });
  }
  ~LogCapture() { vintrel::log::set_sink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard guard(state_->mutex);
    return state_->lines;
  }
  // Lines that contain `text`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  [[nodiscard]] std::size_t count(std::string_view text) const { return matching(text).size(); }
  // Forgets the lines collected so far.
  void clear() {
    std::lock_guard guard(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
  std::function<void(std::string_view)> previous_;
};

}  // namespace kelvane::testing
