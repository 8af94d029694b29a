/*
 * Turns text that names a folder, either typed or carried by an open link, into a path. A link's
 * "path" value is decoded and then takes the same route as typed text, but without a working
 * directory, so it must be absolute. The result is a path and no promise that the folder exists.
 */
#include "app/workspace/open_link.h"

#include <filesystem>
#include <system_error>

#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::workspace {
namespace {

constexpr std::string_view kFileScheme = "file://";

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Strips every quote at either end, paired or not; blanks inside the quotes stay.
std::string_view trim_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

std::string decoded_text(std::string_view encoded) {
  // Percent decoding comes first, because one character can span several escapes: "%E4%BF%9D" is a
  // single character.
  return vintrel::utf8::decode_lossy(vintrel::text::percent_decode(encoded));
}

}  // namespace

std::optional<std::string> resolve_open_path(std::string_view text,
                                             const std::optional<std::string>& working_dir) {
  const std::string_view trimmed = trim_quotes(trim_blanks(text));
  if (trimmed.empty()) return std::nullopt;
  std::string path = trimmed.starts_with(kFileScheme)
                         ? decoded_text(trimmed.substr(kFileScheme.size()))
                         : std::string(trimmed);
  if (path.empty()) return std::nullopt;
  std::filesystem::path resolved(path);
  if (!path.starts_with('/')) {
    if (!working_dir) return std::nullopt;
    resolved = std::filesystem::path(*working_dir) / resolved;
  }
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(resolved, error);
  // A path that cannot be resolved, such as a missing folder, is returned in its joined form
  // instead of being refused.
  return error ? resolved.string() : canonical.string();
}

std::optional<std::string> parse_open_workspace_args(std::string_view text) {
  if (text.size() <= 14 || !text.starts_with(kOpenLinkPrefix)) return std::nullopt;
  std::string_view query = text.substr(kOpenLinkPrefix.size());
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    // A pair without "=" ends the search, even if a "path" follows it.
    if (equals == std::string_view::npos) return std::nullopt;
    if (pair.substr(0, equals) == "path") {
      std::string value(pair.substr(equals + 1));
      // Plus signs become blanks before the percent decoding, so an escaped plus survives:
      // "a+b%2Bc" gives "a b+c".
      for (char& c : value) {
        if (c == '+') c = ' ';
      }
      return resolve_open_path(decoded_text(value), std::nullopt);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace kelvane::workspace
