/*
 * Turns the diff and preview records into JSON objects key by key, and reads a session file from
 * JSON. The repository form nests the file form, so a change to a file's keys shows in both.
 * Writing cannot fail, while reading returns a Result that names the path of what it refused. The
 * decoder sits in the JSON library's namespace because it specializes that library's Decoder
 * template.
 */
#include "app/git_ops/diff_json.h"

#include <string>
#include <utility>

#include "app/git_ops/git_diff.h"
#include "app/git_ops/workspace_files.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"

namespace kelvane::git_ops {

using vintrel::json::Json;
using vintrel::json::or_null;

Json to_json(const FileDiff& file) {
  Json out = Json::object();
  out["path"] = file.path;
  // The key is written for every file, though a diff fills `old_path` only for a renamed one.
  out["old_path"] = or_null(file.old_path);
  out["status"] = std::string(file_status_name(file.status));
  out["added"] = file.added;
  out["removed"] = file.removed;
  out["binary"] = file.binary;
  out["diff_text"] = file.diff_text;
  out["truncated"] = file.truncated;
  return out;
}

Json to_json(const RepoDiff& diff) {
  Json files = Json::array();
  for (const FileDiff& file : diff.files) files.push_back(to_json(file));
  Json out = Json::object();
  // False does not mean an empty list: a last turn outside a repository still lists its session
  // files.
  out["is_repo"] = diff.is_repo;
  out["head_label"] = or_null(diff.head_label);
  // Moved, since the array holds the text of every file's diff.
  out["files"] = std::move(files);
  return out;
}

Json to_json(const FilePreviewContent& preview) {
  Json out = Json::object();
  out["path"] = preview.path;
  out["content"] = preview.content;
  out["binary"] = preview.binary;
  out["tooLarge"] = preview.too_large;
  out["isDir"] = preview.is_dir;
  return out;
}

Json to_json(const ImagePreviewContent& preview) {
  Json out = Json::object();
  out["path"] = preview.path;
  out["mediaType"] = preview.media_type;
  out["data"] = preview.data;
  out["size"] = preview.size;
  return out;
}

}  // namespace kelvane::git_ops

namespace vintrel::json {

using kelvane::git_ops::SessionFile;

Result<SessionFile, JsonError> Decoder<SessionFile>::decode(const Json& value,
                                                            std::string_view path) {
  SessionFile file;
  if (value.is_array()) {
    // The length is checked before indexing, so both elements exist below. ["a.txt","created"]
    // gives `rel_path` "a.txt" and `kind` "created".
    VINTREL_TRY_VOID(check_length(value, 2, path));
    VINTREL_TRY(file.rel_path, json::decode<std::string>(value[0], element_path(path, 0)));
    VINTREL_TRY(file.kind, json::decode<std::string>(value[1], element_path(path, 1)));
    return file;
  }
  ObjectReader object(value, std::string(path));
  file.rel_path = object.required<std::string>("relPath");
  // Any string passes as a kind; the diff treats whatever is not "created" as a modification.
  file.kind = object.required<std::string>("kind");
  // The two reads above hand back plain values, so a missing or mistyped key comes out only
  // through the Result of `finish`, which therefore has to come last.
  return object.finish(std::move(file));
}

}  // namespace vintrel::json
