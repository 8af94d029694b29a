/*
 * Decodes a diff scope by reading its "kind" text, then the one text that a branch or a commit
 * needs. Each refusal returns the same error against the path of the whole scope, not of the
 * member at fault.
 */
#include "app/git_ops/diff_scope.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/toolkit/json.h"

namespace vintrel::json {

using kelvane::git_ops::DiffScope;

Result<DiffScope, JsonError> Decoder<DiffScope>::decode(const Json& value, std::string_view path) {
  const auto invalid = [&] {
    return Err(invalid_type(path, "internally tagged enum DiffScope", value));
  };
  if (!value.is_object()) return invalid();
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return invalid();
  // A reference into `value`, not a copy; `value` outlives it here.
  const std::string& name = kind->get_ref<const std::string&>();
  // The one text a tagged case carries; none when it is missing or not a string.
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    const auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  if (name == "lastTurn") return DiffScope{DiffScope::LastTurn{}};
  if (name == "unstaged") return DiffScope{DiffScope::Unstaged{}};
  if (name == "staged") return DiffScope{DiffScope::Staged{}};
  if (name == "branch") {
    // Only the type is checked: an empty or unknown branch name decodes, and fails later, when the
    // diff looks it up.
    if (auto branch = text_of("branch")) return DiffScope{DiffScope::Branch{std::move(*branch)}};
    return invalid();
  }
  if (name == "commit") {
    if (auto sha = text_of("sha")) return DiffScope{DiffScope::Commit{std::move(*sha)}};
    return invalid();
  }
  return invalid();
}

}  // namespace vintrel::json
