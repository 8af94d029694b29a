// The JSON forms of the diffs and previews the change view reads, with their keys in the order it
// reads them ("path", "old_path", "status", ...; "path", "content", "binary", "tooLarge", ...),
// and the reading of a session file the front end names.
//
// clang-format off
//   reply(to_json(diff));  // {"is_repo":true,"head_label":"main","files":[{"path":"a.txt",...}]}
//   auto files = args.decode<std::vector<SessionFile>>("sessionFiles");  // objects or pairs
// clang-format on
#pragma once

#include <string_view>

#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

struct FileDiff;
struct RepoDiff;
struct SessionFile;
struct FilePreviewContent;
struct ImagePreviewContent;

[[nodiscard]] vintrel::json::Json to_json(const FileDiff& file);
[[nodiscard]] vintrel::json::Json to_json(const RepoDiff& diff);
[[nodiscard]] vintrel::json::Json to_json(const FilePreviewContent& preview);
[[nodiscard]] vintrel::json::Json to_json(const ImagePreviewContent& preview);

}  // namespace kelvane::git_ops

namespace vintrel::json {

// An object {"relPath", "kind"}, both required, other keys ignored, or the pair [relPath, kind].
template <>
struct Decoder<kelvane::git_ops::SessionFile> {
  static Result<kelvane::git_ops::SessionFile, JsonError> decode(const Json& value,
                                                                 std::string_view path);
};

}  // namespace vintrel::json
