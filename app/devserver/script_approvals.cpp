/*
 * Turns a project's dev script into a SHA-256 key and keeps the approved keys in a JSON file.
 * `dev_script` finds the script, `script_key` hashes it, and `is_approved` and `approve` look for
 * that hash in the stored list. Nothing is cached: both read the file afresh under the object's
 * mutex, so the file holds the only record.
 */
#include "app/devserver/script_approvals.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "app/app_home/app_home.h"
#include "app/devserver/detect.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/json.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// A missing, malformed or differently shaped file gives an empty list, so its scripts count as not
// approved. Array elements that are not strings are skipped.
std::vector<std::string> read_keys(const fs::path& file) {
  const auto text = read_whole_file(file);
  if (!text) return {};
  const Json document = vintrel::json::parse_or_discarded(*text);
  if (document.is_discarded() || !document.is_object()) return {};
  const auto approved = document.find("approved");
  if (approved == document.end() || !approved->is_array()) return {};
  std::vector<std::string> keys;
  for (const Json& key : *approved) {
    if (key.is_string()) keys.push_back(key.get<std::string>());
  }
  return keys;
}

}  // namespace

std::optional<DevScript> dev_script(const fs::path& working_dir) {
  const auto project = detect(working_dir);
  if (!project) return std::nullopt;
  return DevScript{project->dir, project->command(), script_command(project->dir, project->script)};
}

std::string script_key(const DevScript& script) {
  // Resolving links and dot segments lets two spellings of one folder share a key.
  std::error_code error;
  fs::path dir = fs::weakly_canonical(script.dir, error);
  if (error) dir = script.dir;
  std::string material = dir.native();
  // The zero byte keeps neighbouring parts apart: without it, folder "/a" with command "bc" would
  // hash like "/ab" with "c".
  material += '\0';
  material += script.command;
  material += '\0';
  material += script.text;
  return sha256_hex(material);
}

fs::path ScriptApprovals::standard_path() {
  return app_home::app_data_dir() / "dev-scripts" / "approvals.json";
}

bool ScriptApprovals::is_approved(const DevScript& script) const {
  const std::string key = script_key(script);
  std::lock_guard guard(mutex_);
  const std::vector<std::string> keys = read_keys(file_);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void ScriptApprovals::approve(const DevScript& script) {
  const std::string key = script_key(script);
  // The lock spans read, check and write, so two threads using this object cannot drop each
  // other's key.
  std::lock_guard guard(mutex_);
  std::vector<std::string> keys = read_keys(file_);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(key);
  const Json document{{"approved", keys}};
  (void)vintrel::capabilities::fs::atomic_replace(file_, vintrel::json::dump(document),
                                                  {.mode = 0600});
}

}  // namespace kelvane::devserver
