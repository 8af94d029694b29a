// The conversations the save-crash child stores, shared with the test that checks what a killed
// child left: state k of a session is k turns of a prompt and an answer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/kernel/message.h"

namespace kelvane::sessions::crash {

inline constexpr std::size_t kMaxTurns = 40;
inline constexpr const char* kSessions[] = {"crash-a", "crash-b"};

inline std::vector<vintrel::kernel::Message> conversation(std::size_t turns) {
  std::vector<vintrel::kernel::Message> out;
  for (std::size_t i = 0; i < turns; ++i) {
    out.push_back(vintrel::kernel::Message::user("问题 " + std::to_string(i)));
    // Answers of a few kilobytes, so that a save spans several database pages.
    out.push_back(
        vintrel::kernel::Message::assistant(std::string(1000 + 97 * i, 'a' + i % 26), {}));
  }
  return out;
}

}  // namespace kelvane::sessions::crash
