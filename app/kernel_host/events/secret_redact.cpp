#include "app/kernel_host/events/secret_redact.h"

#include <array>
#include <memory>

#include <re2/re2.h>

#include "app/kernel_host/events/key_block.h"

namespace kelvane::secret_redact {
namespace {

// Applied in this order, each on the output of the one before: a token masked by an earlier row
// no longer holds enough token bytes in a row for a later one. Case-sensitive, unanchored.
constexpr std::array<std::string_view, 7> kTokenPatterns = {
    "(sk-ant-[A-Za-z0-9_-]{20,})",     // Anthropic API keys
    "(sk-[A-Za-z0-9_-]{32,})",         // OpenAI-style secret keys
    "(AKIA[0-9A-Z]{16})",              // AWS access key ids
    "(gh[pousr]_[A-Za-z0-9]{36,})",    // GitHub tokens
    "(glpat-[A-Za-z0-9_-]{20,})",      // GitLab personal access tokens
    "(xox[baprs]-[A-Za-z0-9-]{10,})",  // Slack tokens
    "(AIza[0-9A-Za-z_-]{35})",         // Google API keys
};

constexpr std::size_t kTokenKeptBytes = 4;

struct Expressions {
  Expressions() {
    for (std::size_t i = 0; i < kTokenPatterns.size(); ++i) {
      tokens[i] = std::make_unique<RE2>(
          re2::StringPiece(kTokenPatterns[i].data(), kTokenPatterns[i].size()), options());
    }
  }

  static RE2::Options options() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
  }

  std::array<std::unique_ptr<RE2>, kTokenPatterns.size()> tokens;
};

// Compiled by the first caller; concurrent first callers wait for it (a function-local static).
const Expressions& expressions() {
  static const Expressions compiled;
  return compiled;
}

// Replaces every non-overlapping match, leftmost first, by `replace(group 0 or 1)`. Returns false
// and leaves `text` alone when nothing matched, so a clean text is never copied.
template <class Replace>
bool replace_all(std::string& text, const RE2& re, int group, Replace replace) {
  const re2::StringPiece input(text);
  std::array<re2::StringPiece, 2> found;
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  while (pos < input.size() &&
         re.Match(input, pos, input.size(), RE2::UNANCHORED, found.data(), group + 1)) {
    const re2::StringPiece whole = found[0];
    const auto start = static_cast<std::size_t>(whole.data() - input.data());
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text, pos, start - pos);
    const re2::StringPiece part = found[static_cast<std::size_t>(group)];
    out += replace(std::string_view(part.data(), part.size()));
    // No expression here matches the empty text, so every match moves forward.
    pos = start + whole.size();
  }
  if (!any) return false;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

}  // namespace

std::string redaction_replacement(std::string_view token) {
  std::string mask;
  mask.reserve(2 * kTokenKeptBytes + kTokenMask.size());
  mask.append(token.substr(0, kTokenKeptBytes));
  mask.append(kTokenMask);
  mask.append(token.substr(token.size() - std::min(token.size(), kTokenKeptBytes)));
  return mask;
}

std::string redact(std::string_view text) {
  if (text.empty()) return {};
  const Expressions& re = expressions();
  // The key blocks by the scanner that the stream redactor holds text back by, so that what it
  // releases piece by piece is what this gives for the whole.
  std::string out;
  out.reserve(text.size());
  KeyBlockScanner blocks;
  std::size_t copied = 0;
  while (const std::optional<KeyBlock> block = blocks.next(text)) {
    out.append(text.substr(copied, block->start - copied));
    out.append(kPrivateKeyReplacement);
    copied = block->end;
  }
  out.append(text.substr(copied));
  for (const auto& token : re.tokens) {
    (void)replace_all(out, *token, 1, redaction_replacement);
  }
  return out;
}

}  // namespace kelvane::secret_redact
