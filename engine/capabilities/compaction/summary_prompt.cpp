/*
 * Turns messages into a plain-text transcript and wraps a transcript in the user prompt of a
 * summary request. The prompt is joined in a fixed order: the task, the prior summary if there is
 * one, the output structure, the focus, then the history. Long tool outputs lose their middle on
 * the way in, and a prior summary has its tag name rewritten.
 */
#include "engine/capabilities/compaction/summary_prompt.h"

#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::compaction {
namespace {

using kernel::Message;
using kernel::Role;

constexpr std::string_view kCreatePrompt =
    "Create a new anchored summary from the conversation history.\n\n";
constexpr std::string_view kUpdatePrompt =
    "Update the anchored summary below using the new conversation history. Preserve the "
    "decisions, constraints, and file paths it records, removing only details the new history "
    "supersedes; merge in new facts.\n";
constexpr std::string_view kPriorOpen = "<previous-summary>\n";
constexpr std::string_view kPriorClose = "\n</previous-summary>\n\n";
constexpr std::string_view kPriorTagName = "previous-summary";
constexpr std::string_view kPriorTagNameDefused = "previous_summary";
constexpr std::string_view kStructureBlock =
    "Output exactly this Markdown structure, in this order, every section present:\n"
    "\n"
    "## Goal\n"
    "- [single-sentence task summary, or (none)]\n"
    "\n"
    "## Constraints & Preferences\n"
    "- [user constraints/preferences/specs, or (none)]\n"
    "\n"
    "## Progress\n"
    "### Done\n"
    "- [completed work, or (none)]\n"
    "### In Progress\n"
    "- [current work, or (none)]\n"
    "### Blocked\n"
    "- [blockers, or (none)]\n"
    "\n"
    "## Key Decisions\n"
    "- [decision and why, or (none)]\n"
    "\n"
    "## Next Steps\n"
    "- [ordered next actions, or (none)]\n"
    "\n"
    "## Critical Context\n"
    "- [important technical facts, errors, open questions, or (none)]\n"
    "\n"
    "## Relevant Files\n"
    "- [path: why it matters, or (none)]\n"
    "\n"
    "Rules: terse bullets, never prose paragraphs. Preserve exact file paths, commands, error "
    "strings, and identifiers. Keep every section even when empty.";
constexpr std::string_view kFocusOpen = "\n\nPay special attention to anything related to: ";
constexpr std::string_view kHistoryOpen = "\n\nConversation history to summarize:\n\n";

// Tool outputs longer than this are shown as their head and tail.
constexpr std::size_t kToolTextMaxChars = 2000;
// Head and tail add up to kToolTextMaxChars; the count of dropped characters relies on that, so
// change the three together.
constexpr std::size_t kToolTextHeadChars = 1500;
constexpr std::size_t kToolTextTailChars = 500;

std::string_view role_label(Role role) {
  switch (role) {
  case Role::System: return "SYSTEM";
  case Role::User: return "USER";
  case Role::Assistant: return "ASSISTANT";
  case Role::Tool: return "TOOL";
  }
  // Reached only by a value outside the enumerators above; such a message is labelled as the
  // user's.
  return "USER";
}

// Lengths are in characters, not bytes. An output of 2,600 characters gives its first 1,500, a
// note of 600 truncated, and its last 500; one of exactly 2,000 goes in whole.
void append_tool_text(std::string& out, std::string_view text) {
  const std::size_t chars = utf8::char_count(text);
  if (chars <= kToolTextMaxChars) {
    out += text;
    return;
  }
  out += utf8::take_chars(text, kToolTextHeadChars);
  out += "\n[truncated ";
  out += std::to_string(chars - kToolTextMaxChars);
  out += " chars]\n";
  // The byte size of the first `chars - 500` characters is the offset where the tail starts, so
  // the cut does not split a multi-byte character.
  out += text.substr(utf8::take_chars(text, chars - kToolTextTailChars).size());
}

// The prior summary with every "previous-summary" (in any letter case) written as
// "previous_summary", so that a closing tag inside it cannot end the block early.
std::string defuse_prior_tags(std::string_view prior) {
  // Only the search uses the lowered copy; the output is cut from `prior`, so its other text keeps
  // its letter case. Offsets carry over because ASCII lowering leaves the byte length unchanged.
  const std::string lowered = text::ascii_lower(prior);
  std::string out;
  out.reserve(prior.size());
  std::size_t at = 0;
  for (std::size_t found = lowered.find(kPriorTagName); found != std::string::npos;
       found = lowered.find(kPriorTagName, at)) {
    out += prior.substr(at, found - at);
    out += kPriorTagNameDefused;
    at = found + kPriorTagName.size();
  }
  out += prior.substr(at);
  return out;
}

}  // namespace

std::string render_transcript(std::span<const Message> messages) {
  std::string out;
  for (const Message& message : messages) {
    out += role_label(message.role);
    out += ": ";
    if (message.role == Role::Tool) {
      if (message.is_error) out += "[error] ";
      append_tool_text(out, message.text);
    } else {
      // Only tool results are shortened; text of the other roles goes in at full length.
      out += message.text;
    }
    if (!message.images.empty()) {
      if (!message.text.empty()) out += ' ';
      out += '[';
      out += std::to_string(message.images.size());
      out += " image(s) attached]";
    }
    out += '\n';
  }
  return out;
}

std::string build_summary_prompt(std::optional<std::string_view> prior, std::string_view transcript,
                                 std::optional<std::string_view> instructions) {
  std::string prompt;
  // An empty prior still counts as one: the test is whether a value is present, not whether it has
  // text.
  if (prior) {
    prompt += kUpdatePrompt;
    prompt += kPriorOpen;
    prompt += defuse_prior_tags(*prior);
    prompt += kPriorClose;
  } else {
    prompt += kCreatePrompt;
  }
  prompt += kStructureBlock;
  // Trimming first means that instructions of nothing but whitespace add no focus line.
  const std::string_view focus = instructions ? utf8::trim(*instructions) : std::string_view();
  if (!focus.empty()) {
    prompt += kFocusOpen;
    prompt += focus;
    prompt += '.';
  }
  prompt += kHistoryOpen;
  prompt += transcript;
  return prompt;
}

}  // namespace vintrel::compaction
