// DiffScope: what a diff of the workspace compares, as the front end names it for the diff view
// and for a code review: the last turn's files, the unstaged or staged changes, a branch or one
// commit.
//
//   auto scope = args.decode<DiffScope>("scope");  // {"kind":"branch","branch":"main"}
//   if (const auto* branch = std::get_if<DiffScope::Branch>(&scope->value)) ...
#pragma once

#include <string>
#include <variant>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

struct DiffScope {
  struct LastTurn {
    friend bool operator==(const LastTurn&, const LastTurn&) = default;
  };
  struct Unstaged {
    friend bool operator==(const Unstaged&, const Unstaged&) = default;
  };
  struct Staged {
    friend bool operator==(const Staged&, const Staged&) = default;
  };
  struct Branch {
    std::string branch;
    friend bool operator==(const Branch&, const Branch&) = default;
  };
  struct Commit {
    std::string sha;
    friend bool operator==(const Commit&, const Commit&) = default;
  };

  std::variant<LastTurn, Unstaged, Staged, Branch, Commit> value = LastTurn{};

  friend bool operator==(const DiffScope&, const DiffScope&) = default;
};

}  // namespace kelvane::git_ops

namespace vintrel::json {

// An object tagged by "kind" ("lastTurn", "unstaged", "staged", "branch" with "branch", "commit"
// with "sha"); other keys are ignored. Anything else is refused as "internally tagged enum
// DiffScope".
template <>
struct Decoder<kelvane::git_ops::DiffScope> {
  static Result<kelvane::git_ops::DiffScope, JsonError> decode(const Json& value,
                                                               std::string_view path);
};

}  // namespace vintrel::json
