/*
 * Keeps a JSON file of the projects a user has accepted and decides by it which servers may run. A
 * project is found by a key computed from its root path, and its entry counts only while the
 * stored config hash equals the current one. Reading and writing treat a bad file differently: a
 * lookup takes it as empty, so nothing is accepted, while recording an entry stops with an error
 * and leaves the file alone.
 */
#include "engine/capabilities/mcp/trust.h"

#include <utility>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/mcp/file_text.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/siphash/path_key.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

using json::Json;
using json::JsonError;

constexpr std::uint32_t kDefaultVersion = 1;

// Repeated keys are refused in the two records; in `projects` the later entry wins.
bool is_record_path(std::string_view object_path) {
  // "$" and "$.projects.k" are records; "$.projects" itself and anything deeper, such as
  // "$.projects.k.x", are not.
  if (object_path == "$") return true;
  constexpr std::string_view kProjects = "$.projects.";
  return object_path.starts_with(kProjects) &&
         object_path.find('.', kProjects.size()) == std::string_view::npos;
}

Result<TrustStore, JsonError> parse_trust_store(std::string_view text) {
  Json root = json::parse_or_discarded(text);
  if (root.is_discarded()) {
    // The lenient parse only tells that the text is bad; the strict one is run again for its error
    // message.
    auto strict = json::parse_strict(text);
    return Err(strict ? JsonError{"not a JSON document"} : std::move(strict).error());
  }
  for (const json::DuplicateKey& repeated : json::duplicate_keys(text)) {
    if (is_record_path(repeated.object_path)) return Err(repeated.error);
  }
  if (!root.is_object()) return Err(json::invalid_type("$", "an object", root));
  json::ObjectReader reader(root, "$");
  TrustStore store;
  // A missing `version` reads as 1 and a missing `projects` as no entries, so an empty object is a
  // valid store.
  store.version = reader.value_or<std::uint32_t>("version", kDefaultVersion);
  const auto projects = reader.value_or<Json>("projects", Json::object());
  VINTREL_TRY_VOID(reader.status());
  if (!projects.is_object()) return Err(json::invalid_type("$.projects", "an object", projects));
  for (const auto& [key, value] : projects.items()) {
    const std::string path = json::member_path("$.projects", key);
    if (!value.is_object()) return Err(json::invalid_type(path, "an object", value));
    json::ObjectReader entry(value, path);
    TrustEntry trust{entry.required<std::string>("path"),
                     entry.optional<std::string>("content_hash")};
    VINTREL_TRY_VOID(entry.status());
    store.projects.insert_or_assign(key, std::move(trust));
  }
  return store;
}

}  // namespace

// Different spellings of one root are brought to one text before hashing: "C:\work\" and "C:/work"
// both become "C:/work". Any change to these steps changes the keys, and entries already stored
// would no longer be found. An empty result means no key could be made, which both callers check.
std::string project_trust_key(const std::filesystem::path& project_root) {
  std::string text =
      capabilities::pathnorm::strip_verbatim(utf8::decode_lossy(project_root.native()));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // One trailing slash goes; the size test keeps the root "/" from becoming empty.
  if (text.size() >= 2 && text.back() == '/') text.pop_back();
  const std::string input = siphash::path_hash_input(text, siphash::LengthCount::SumRotated);
  return siphash::path_key(input, "mcp").value_or("");
}

TrustStore load_trust_store(const std::filesystem::path& global_dir, std::string_view file_name) {
  auto text = read_if_present(global_dir / file_name);
  // A file that is absent or cannot be read gives an empty store without a log line; only text
  // that fails to parse is logged.
  if (!text || !*text) return {};
  auto store = parse_trust_store(**text);
  if (!store) {
    log::line("mcp",
              "mcp trust store unreadable (" + store.error().message + "); treating as empty");
    return {};
  }
  return std::move(store).value();
}

Result<void, std::string> record_trust_entry(const std::filesystem::path& global_dir,
                                             std::string_view file_name, const std::string& key,
                                             const TrustEntry& entry) {
  const std::filesystem::path file = global_dir / file_name;
  auto text = read_if_present(file);
  // A failed read must end here: going on as if the file were absent would replace it with a store
  // of one entry.
  if (!text) return Err(std::move(text).error());
  // The store may hold entries and keys of other writers: the tree read is the tree written, with
  // one entry replaced, and a file that does not read as a store is left as it is.
  Json root = Json::object();
  if (*text) {
    // The parsed store serves only as a check. `TrustStore` holds just the known fields, so
    // writing it back would lose the others.
    if (auto readable = parse_trust_store(**text); !readable) {
      return Err(std::move(readable).error().message);
    }
    root = json::parse_or_discarded(**text);
  }
  if (!root.contains("version")) root["version"] = kDefaultVersion;
  Json& projects = root["projects"];
  // `root["projects"]` creates a null member when there is none, and it has to be an object before
  // a key is added.
  if (projects.is_null()) projects = Json::object();
  Json& record = projects[key];
  if (!record.is_object()) record = Json::object();
  record["path"] = entry.path;
  if (entry.content_hash) {
    record["content_hash"] = *entry.content_hash;
  } else {
    // A hash left from an earlier record would make the lookup compare against a config that was
    // not the one accepted now.
    record.erase("content_hash");
  }
  std::error_code made;
  std::filesystem::create_directories(global_dir, made);
  if (made) return Err(made.message());
  // Mode 0600 lets only the file's owner read and write it.
  auto written = capabilities::fs::atomic_replace(file, json::dump_pretty(root), {.mode = 0600});
  if (!written) return Err(written.error().message());
  return {};
}

Result<void, std::string> trust_project(const std::filesystem::path& project_root,
                                        const std::filesystem::path& global_dir,
                                        const std::optional<std::string>& config_hash) {
  const std::string key = project_trust_key(project_root);
  if (key.empty()) return Err(std::string("cannot compute the project's trust key"));
  // The path is stored as given, without the clean-up done for the key; lookups here go by the key
  // alone.
  return record_trust_entry(global_dir, kTrustFileName, key,
                            TrustEntry{utf8::decode_lossy(project_root.native()), config_hash});
}

bool is_project_trusted(const std::filesystem::path& project_root,
                        const std::filesystem::path& global_dir,
                        const std::optional<std::string>& config_hash) {
  const std::string key = project_trust_key(project_root);
  if (key.empty()) return false;
  const TrustStore store = load_trust_store(global_dir);
  const auto found = store.projects.find(key);
  // Two optionals are compared: an entry without a hash matches only a call without one, and a
  // stored "a1" matches neither "b2" nor none.
  return found != store.projects.end() && found->second.content_hash == config_hash;
}

TrustSplit partition_by_trust(std::vector<McpServerConfig> servers,
                              const std::filesystem::path& project_root,
                              const std::filesystem::path& global_dir,
                              const std::optional<std::string>& config_hash) {
  TrustSplit split;
  // One lookup decides for the whole list. If it fails, servers marked `user_level` are still
  // allowed and the rest are blocked, both in their original order.
  if (is_project_trusted(project_root, global_dir, config_hash)) {
    split.allowed = std::move(servers);
    return split;
  }
  for (McpServerConfig& server : servers) {
    (server.user_level ? split.allowed : split.blocked).push_back(std::move(server));
  }
  return split;
}

}  // namespace vintrel::mcp
