/*
 * Derives an artifact's id from two texts, as a readable slug followed by part of a digest, and
 * splits a database reference at its marker. Both are pure functions without shared state.
 */
#include "app/session_continuity/artifact_id.h"

#include "engine/capabilities/digest.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_continuity {

std::string artifact_id_for_parts(std::string_view first, std::string_view second) {
  std::string hashed;
  hashed.reserve(first.size() + 1 + second.size());
  // The line feed keeps the boundary in the hash: without it ("ab", "c") and ("a", "bc") would
  // hash alike.
  hashed.append(first).append(1, '\n').append(second);
  const std::string digest = vintrel::capabilities::sha256_hex(hashed);

  std::string id;
  id.reserve(first.size() + 1 + kArtifactIdHashChars);
  // One "-" per character, not per byte: a multi-byte character is one step of the walk.
  std::size_t at = 0;
  while (at < first.size()) {
    const char c = first[at];
    if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
    } else {
      id += '-';
    }
    at += vintrel::utf8::decode_at(first, at).length;
  }
  id += '-';
  // Slugs can coincide, as "a b" and "a-b" both give "a-b"; the digits of the digest tell such ids
  // apart.
  id.append(digest, 0, kArtifactIdHashChars);
  return id;
}

std::optional<std::pair<std::string, std::string>>
split_kelvane_source_path(std::string_view source_path) {
  // Searching from the end leaves an earlier marker inside the database path.
  const std::size_t at = source_path.rfind(kKelvaneSessionsMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(source_path.substr(0, at)),
                   std::string(source_path.substr(at + kKelvaneSessionsMarker.size()))};
}

}  // namespace kelvane::session_continuity
