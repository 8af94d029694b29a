// SessionMemoryHook: puts the facts and preferences the user asked the agent to remember (the
// `memory` tool's files) in front of the model at session start, the global ones and those of the
// current project under their own headings, capped at 4000 characters.
//
// A new conversation gets the memory message appended to its system messages; a restored one has
// its earlier memory message refreshed in place (or removed when nothing is remembered any more),
// so repeated restores never stack copies.
//
//   auto hook = std::make_shared<SessionMemoryHook>(
//       "my-app", SessionMemoryFiles{home / "memory.md",
//                                    {project / ".vintrel/memory.md",
//                                     project / ".kelvane/memory.md"}});
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/conversation.h"
#include "engine/kernel/hook.h"

namespace kelvane::hooks {

// The opening text by which the memory message is recognised.
inline constexpr std::string_view kMemoryPrefix = "=== MEMORY ===";
inline constexpr std::size_t kMaxMemoryChars = 4000;

// Where a session's remembered facts live: the user's file and the project's files.
struct SessionMemoryFiles {
  std::filesystem::path user_file;
  std::vector<std::filesystem::path> project_files;
};

// The remembered facts of one session, in file order.
struct MemoryFacts {
  std::vector<std::string> global;
  std::vector<std::string> project;

  friend bool operator==(const MemoryFacts&, const MemoryFacts&) = default;
};

// Reads the files afresh; a file that is missing or cannot be read has no facts, and a project
// file named twice is read once.
[[nodiscard]] MemoryFacts load_memory_facts(const SessionMemoryFiles& files);

// The memory message, or the empty text when nothing is remembered.
[[nodiscard]] std::string memory_text(const MemoryFacts& facts, std::string_view project_label);

class SessionMemoryHook final : public vintrel::kernel::LifecycleHooks {
 public:
  SessionMemoryHook(std::string project_label, SessionMemoryFiles files)
      : project_label_(std::move(project_label)), files_(std::move(files)) {}

  void session_start(vintrel::kernel::Conversation& conversation, bool resumed) override;

 private:
  std::string project_label_;
  SessionMemoryFiles files_;
};

}  // namespace kelvane::hooks
