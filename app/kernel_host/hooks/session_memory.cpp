/*
 * Reads remembered facts from the user's file and the project files, renders them as one
 * size-limited text and places it in the conversation at session start. The files are read again
 * on each start, so a resumed session gets the current facts in place of those it was saved with.
 */
#include "app/kernel_host/hooks/session_memory.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/kernel_host/hooks/system_block.h"
#include "engine/capabilities/memory/memory_store.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::hooks {
namespace {

using vintrel::kernel::Message;

constexpr std::string_view kMemoryHeading =
    "=== MEMORY ===\nThe user has asked you to remember these facts and preferences:\n";
constexpr std::string_view kGlobalSection = "\n[Global]\n";
constexpr std::string_view kProjectSection = "\n[Project: {}]\n";
constexpr std::string_view kFactLine = "- {}\n";
constexpr std::string_view kTruncatedLine = "\n[...truncated, open Settings > Memory to review]";

void append_facts(std::string& text, const std::vector<std::string>& facts) {
  for (const std::string& fact : facts) text += vintrel::text::fill_text(kFactLine, {fact});
}

}  // namespace

MemoryFacts load_memory_facts(const SessionMemoryFiles& files) {
  MemoryFacts facts;
  facts.global = vintrel::memory::MemoryStore(files.user_file).load();
  std::vector<std::filesystem::path> read;
  for (const std::filesystem::path& file : files.project_files) {
    // Compared by spelling only, without touching the disk: "a/./m" and "a/m" count as one file
    // and are read once, but a link to the same file under another name is read again.
    const std::filesystem::path normal = file.lexically_normal();
    if (std::find(read.begin(), read.end(), normal) != read.end()) continue;
    read.push_back(normal);
    std::vector<std::string> entries = vintrel::memory::MemoryStore(file).load();
    facts.project.insert(facts.project.end(), std::make_move_iterator(entries.begin()),
                         std::make_move_iterator(entries.end()));
  }
  return facts;
}

std::string memory_text(const MemoryFacts& facts, std::string_view project_label) {
  if (facts.global.empty() && facts.project.empty()) return {};
  std::string text(kMemoryHeading);
  if (!facts.global.empty()) {
    text += kGlobalSection;
    append_facts(text, facts.global);
  }
  if (!facts.project.empty()) {
    text += vintrel::text::fill_text(kProjectSection, {project_label});
    append_facts(text, facts.project);
  }
  // The limit counts characters, not bytes, and covers the heading too. The cut falls at the end,
  // so project facts are lost before global ones, and the closing line comes on top of the limit.
  if (vintrel::utf8::char_count(text) > kMaxMemoryChars) {
    text = std::string(vintrel::utf8::take_chars(text, kMaxMemoryChars));
    text += kTruncatedLine;
  }
  return text;
}

void SessionMemoryHook::session_start(vintrel::kernel::Conversation& conversation, bool resumed) {
  std::string text = memory_text(load_memory_facts(files_), project_label_);
  std::vector<Message>& messages = conversation.messages;
  if (resumed) {
    // Searched for in the whole conversation, because a new session pushes this message at the
    // end, where it need not belong to the leading block.
    if (const auto found = find_system_message(messages, kMemoryPrefix, SearchIn::Anywhere)) {
      // No facts are left, so the old message goes too; otherwise the model would keep reading
      // forgotten ones.
      if (text.empty()) {
        messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(*found));
      } else {
        messages[*found] = Message::system(std::move(text));
      }
      return;
    }
    if (!text.empty()) insert_at_head(messages, std::move(text));
    return;
  }
  if (!text.empty()) conversation.push(Message::system(std::move(text)));
}

}  // namespace kelvane::hooks
