/*
 * Renders the skill list as the text of a System message and places it in a conversation.
 * source_rank and mentions_skill work out the two properties that sort ahead of the name in the
 * renderer. The rendered text starts with kCatalogHeader, and place_catalog later recognises the
 * message by that same header, so changing the header would leave the catalogue of an earlier run
 * standing beside the new one.
 */
#include "engine/capabilities/skills/skill_catalog.h"

#include <algorithm>

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::skills {
namespace {

constexpr std::string_view kPreamble =
    "Skills are reusable instruction templates for specific tasks. The names listed below are the "
    "only skill names you may pass directly to `use_skill`; never invent or guess a skill name "
    "from memory, task type, or common workflows. Match a task only against descriptions actually "
    "shown below. If a task clearly matches a shown skill's description \xE2\x80\x94 not only when "
    "the user names the skill \xE2\x80\x94 you MUST load that exact skill with `use_skill` and "
    "follow it BEFORE doing the work, INCLUDING before asking clarifying questions, exploring, or "
    "planning. If this catalog says skills were omitted, call `list_skills` before using an "
    "omitted or otherwise unlisted name, and use only an exact name it returns. If no available "
    "skill matches, proceed normally. If `use_skill` reports a missing skill, do not guess another "
    "name; briefly note it and continue with the best fallback. Announce in one line which skill "
    "you're using; if you skip an obviously matching shown skill, say why. If several shown skills "
    "match, use the minimal set that covers the request.";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

}  // namespace

// The whole path is searched as text, so a parent folder or a longer name such as ".claude-old"
// counts too, and ".claude" wins when both occur.
std::uint8_t source_rank(const std::filesystem::path& source_path) {
  const std::string text = utf8::decode_lossy(source_path.native());
  if (text.find(".claude") != std::string::npos) return 1;
  if (text.find(".agents") != std::string::npos) return 2;
  return 3;
}

// With the key "review" in "re-review review", the hit at 3 fails on the "-" before it and the one
// at 10 succeeds. A "/" or a multi-byte UTF-8 character is a boundary, so "/review" counts as a
// mention.
bool mentions_skill(std::string_view text, std::string_view key) {
  if (text.empty() || key.empty()) return false;
  const std::string haystack = text::ascii_lower(text);
  const std::string needle = text::ascii_lower(key);
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    const std::size_t end = at + needle.size();
    const bool clear_before = at == 0 || !is_key_char(haystack[at - 1]);
    const bool clear_after = end == haystack.size() || !is_key_char(haystack[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

std::optional<std::string>
render_skill_catalog_prioritizing(std::vector<CatalogEntry> entries,
                                  std::span<const std::string> mentioned) {
  if (entries.empty()) return std::nullopt;
  // Names are compared exactly, so `mentioned` has to hold keys spelled as in the entries.
  const auto is_mentioned = [&](const CatalogEntry& entry) {
    return std::find(mentioned.begin(), mentioned.end(), entry.name) != mentioned.end();
  };
  // Sorting before the loop gives mentioned skills, then low ranks, the first claim on the budget.
  // Entries equal in all three fields keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const CatalogEntry& a, const CatalogEntry& b) {
                     const bool a_mentioned = is_mentioned(a);
                     const bool b_mentioned = is_mentioned(b);
                     if (a_mentioned != b_mentioned) return a_mentioned;
                     if (a.rank != b.rank) return a.rank < b.rank;
                     return a.name < b.name;
                   });
  std::string catalog(kCatalogHeader);
  catalog += '\n';
  catalog += kPreamble;
  std::size_t total = 0;
  std::size_t omitted = 0;
  bool first = true;
  for (const CatalogEntry& entry : entries) {
    std::string line = "- " + entry.name + ": ";
    const std::string_view kept = utf8::take_chars(entry.description, kMaxDescriptionChars);
    line += kept;
    if (kept.size() < entry.description.size()) line += kEllipsis;
    // The extra byte is the newline written before the line. The header, the preamble and the
    // closing line are not counted.
    const std::size_t cost = line.size() + 1;
    // The first line is shown whatever its length. A line that does not fit is passed over without
    // ending the loop: at a total of 7900, a cost of 151 is omitted, while a later 61 still fits
    // and gives 7961.
    if (!first && total + cost > kCatalogBudgetBytes) {
      ++omitted;
      continue;
    }
    first = false;
    total += cost;
    catalog += '\n';
    catalog += line;
  }
  if (omitted > 0) {
    catalog += "\n... and " + std::to_string(omitted) + " more lower-priority skills not shown.";
  }
  return catalog;
}

void SkillCatalogHook::place_catalog(std::vector<kernel::Message>& messages) const {
  const auto found = std::find_if(messages.begin(), messages.end(), [](const kernel::Message& m) {
    return m.role == kernel::Role::System && m.text.starts_with(kCatalogHeader);
  });
  if (found != messages.end()) {
    if (catalog_) {
      *found = kernel::Message::system(*catalog_);
    } else {
      // Erasing invalidates `found`, so nothing may use it between here and the return.
      messages.erase(found);
    }
    return;
  }
  if (!catalog_) return;
  // When the list holds only System messages, or none, this is end() and the catalogue is
  // appended.
  const auto first_other =
      std::find_if(messages.begin(), messages.end(),
                   [](const kernel::Message& m) { return m.role != kernel::Role::System; });
  messages.insert(first_other, kernel::Message::system(*catalog_));
}

// The resumed flag is not needed: place_catalog sees from the messages whether a catalogue is
// already there.
void SkillCatalogHook::session_start(kernel::Conversation& conversation, bool) {
  place_catalog(conversation.messages);
}

}  // namespace vintrel::skills
