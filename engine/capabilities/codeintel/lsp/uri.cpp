/*
 * Converts between absolute paths and file URLs. Going out, each path component is escaped byte by
 * byte; coming in, the URL is taken apart from the left: scheme, query and fragment, authority,
 * then the path. Dot segments are resolved before the remaining segments are decoded and joined.
 */
#include "engine/capabilities/codeintel/lsp/uri.h"

#include <vector>

#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"

namespace vintrel::codeintel {
namespace {

constexpr std::string_view kNotAbsolute = "not an absolute path: {}";

bool must_escape(unsigned char byte) {
  if (byte < 0x20 || byte >= 0x7F) return true;
  // "%" has to be escaped for names to survive the round trip: "a%20b" is sent as "a%2520b" and
  // decodes to "a%20b" again.
  constexpr std::string_view kEscaped = " \"#%/<>?`{}";
  return kEscaped.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The host of an authority ("user@host:port"), without user information and port.
std::string_view host_of(std::string_view authority) {
  // The last "@" ends the user information, so an earlier one belongs to it.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // A bracketed IPv6 address contains colons itself, so it is returned before the search for a
  // port.
  if (authority.starts_with('[')) return authority;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return authority;
}

bool is_dot(std::string_view segment) {
  // An escaped dot counts as a dot, so "%2E" cannot slip through as an ordinary name.
  return segment == "." || text::ascii_lower(segment) == "%2e";
}

bool is_dot_dot(std::string_view segment) {
  const std::string lower = text::ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

Result<std::string, LspError> path_to_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return Err(LspError{text::fill_text(kNotAbsolute, {path.string()})});
  std::string uri = "file://";
  for (const auto& component : path.relative_path()) {
    const std::string& bytes = component.native();
    // A trailing slash in the path yields an empty last component, which would otherwise leave a
    // "/" at the end of the URL.
    if (bytes.empty() || bytes == ".") continue;
    uri += '/';
    for (const char c : bytes) {
      if (must_escape(static_cast<unsigned char>(c))) {
        text::percent_detail::append_escape(uri, c);
      } else {
        uri += c;
      }
    }
  }
  if (uri.size() == 7) uri += '/';
  return uri;
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) return std::nullopt;
  for (const char c : uri.substr(0, colon)) {
    if (!is_scheme_char(c)) return std::nullopt;
  }
  std::string_view rest = uri.substr(colon + 1);
  // The cut is made before decoding, so an escaped "%3F" or "%23" stays part of the path.
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) {
    rest = rest.substr(0, end);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto path_start = rest.find('/');
    const std::string_view authority = rest.substr(0, path_start);
    const std::string host = text::ascii_lower(host_of(authority));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
  }
  // Without "/" the URL has no hierarchical path: "untitled:Untitled-1", "mailto:x".
  if (!rest.starts_with('/')) return std::nullopt;
  rest.remove_prefix(1);
  std::vector<std::string> segments;
  for (;;) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (is_dot_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves a directory, kept as an empty last segment: "/a/b/.."
      // drops "b" and gives "/a/".
      if (last) segments.emplace_back();
    } else if (is_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      // Decoding comes after the split at "/", so an escaped slash does not create a further
      // segment.
      segments.push_back(text::percent_decode(segment));
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  // Joined as text: a segment that decodes to "/..." must not replace the path the way
  // `path::operator/=` would.
  std::string path;
  for (const std::string& segment : segments) path.append("/").append(segment);
  return std::filesystem::path(path.empty() ? std::string("/") : path);
}

}  // namespace vintrel::codeintel
