// Finding the keys repeated within one object of a JSON document, with where they are.
//
// `parse_strict` refuses a document at its first repeated key. A reader that keeps what it can of
// such a document (parsed again keeping the last of each repeated key) uses this to refuse just
// the part that holds a repetition:
//
//   for (const json::DuplicateKey& repeated : json::duplicate_keys(text))
//     if (repeated.object_path.starts_with("$.goal")) refuse_goal(repeated.error);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/json_fwd.h"

namespace vintrel::json {

// One key repeated within an object: the path of that object (`$`, `$.goal.evidence`,
// `$.messages[2]`) and the error `parse_strict` gives for it.
struct DuplicateKey {
  std::string object_path;
  JsonError error;
};

// Every repeated key of a document, in text order (the first repetition of each key per object).
// Text that is not JSON, or nests deeper than `kMaxDepth`, gives the repetitions met before the
// fault.
[[nodiscard]] std::vector<DuplicateKey> duplicate_keys(std::string_view text);

}  // namespace vintrel::json
