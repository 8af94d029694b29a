/*
 * Judges a tool call by the text of its arguments alone: strings become tokens, tokens become path
 * keys, and each key is compared with the protected roots. Roots and tokens pass through the same
 * key function, so the comparison is plain string matching. A hit on a protected name ends the
 * check at once, while merely reaching the directory is remembered and weighed against the tool's
 * name at the end. The name rules exist twice, as code here and as glob patterns for the engine,
 * and have to change together.
 */
#include "app/kernel_host/guards/app_credential_guard.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_display/guard_notice.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::app_credential_guard {
namespace {

namespace stdfs = std::filesystem;
using vintrel::json::Json;
using vintrel::kernel::BeforeOutcome;

constexpr std::string_view kTokenBreaks = "\"&'(),;<=>`|";
// Written in lower case because `resolve` matches them against a lowered token: "%UserProfile%\x"
// arrives as "%userprofile%/x".
constexpr std::string_view kHomePrefixes[] = {"~/", "$home/", "${home}/", "%userprofile%/",
                                              "$env:userprofile/"};
// A lone "{" has to count, since the comma cuts a brace list: "{auth,x}" arrives as the two tokens
// "{auth" and "x}".
constexpr std::string_view kWildcards = "*?[{";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Every string value of the document, depth first; the whole text when it is not JSON. Read
// strictly: a text with a repeated key is scanned whole, so neither of the values escapes.
std::vector<std::string> candidates(std::string_view arguments) {
  auto parsed = vintrel::json::parse_strict(arguments);
  if (!parsed) return {std::string(arguments)};
  std::vector<std::string> found;
  // These pointers refer into `parsed`, which has to outlive the walk.
  std::vector<const Json*> pending{&*parsed};
  while (!pending.empty()) {
    const Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      found.push_back(value->get<std::string>());
    } else if (value->is_array() || value->is_object()) {
      // Pushed in reverse so that they come off the stack in document order.
      std::vector<const Json*> children;
      for (const Json& child : *value) children.push_back(&child);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
    }
  }
  return found;
}

// Expects one path component, not a whole path. "auth.json.bak" matches by prefix, "auth" only as
// the entire name, and "team2_bots.json" because the suffix follows the run "team2"; a bare
// "_bots.json" has no such run and does not match.
bool names_protected_file(std::string_view name) {
  const std::string lower = vintrel::text::ascii_lower(name);
  if (lower == kProtectedFolder) return true;
  for (std::string_view protected_name : kProtectedNames) {
    if (std::string_view(lower).starts_with(protected_name)) return true;
  }
  std::size_t letters = 0;
  while (letters < lower.size() && is_ascii_alnum(lower[letters])) ++letters;
  return letters > 0 && std::string_view(lower).substr(letters).starts_with(kBotsSuffix);
}

std::string_view first_name(std::string_view relative) {
  return relative.substr(0, relative.find('/'));
}

// Reached means the directory itself, a way into it or a pattern inside it; Protected means a file
// that no tool may name.
enum class Reach { None, Reached, Protected };

// How the path key `key` stands to the protected `root`.
Reach compare(std::string_view key, std::string_view root) {
  if (key == root) return Reach::Reached;
  // The added slash keeps siblings apart: with root "/d/app", the key "/d/app2/x" is not inside.
  const std::string inside = std::string(root) + "/";
  if (key.starts_with(inside)) {
    const std::string_view name = first_name(key.substr(inside.size()));
    if (names_protected_file(name)) return Reach::Protected;
    if (name.find_first_of(kWildcards) != std::string_view::npos) return Reach::Reached;
    return Reach::None;
  }
  // The key "/" ends in a slash already; stripping it first leaves exactly one in `ancestor`.
  std::string_view parent = key;
  while (parent.ends_with('/')) parent.remove_suffix(1);
  const std::string ancestor = std::string(parent) + "/";
  if (!root.starts_with(ancestor)) return Reach::None;
  // Below a hidden folder the directory is not reached by walking down from above it: the home
  // folder and "/" are no way in, ".config" is.
  std::string_view between = root.substr(ancestor.size());
  // With root "/home/u/.local/share/app", the key "/home/u" leaves ".local/share/app" and gives
  // None, while "/home/u/.local" leaves "share/app" and gives Reached.
  while (!between.empty()) {
    const std::string_view name = first_name(between);
    if (name.starts_with('.')) return Reach::None;
    // The last name has no slash after it, so the length is capped; removing more than the view
    // holds would be undefined behaviour.
    between.remove_prefix(std::min(between.size(), name.size() + 1));
  }
  return Reach::Reached;
}

// Backslashes are turned first, so one set of prefixes and one drive test serve both spellings. A
// token that is neither home-based nor absolute is taken as relative to the working directory,
// even a plain word such as "ls".
stdfs::path resolve(std::string token, const AppCredentialGuard::Paths& paths) {
  std::replace(token.begin(), token.end(), '\\', '/');
  if (paths.home) {
    if (token == "~") return *paths.home;
    const std::string lower = vintrel::text::ascii_lower(token);
    for (std::string_view prefix : kHomePrefixes) {
      if (std::string_view(lower).starts_with(prefix)) {
        // ASCII lowering keeps the length, so the prefix size also fits the original token, whose
        // case is kept here.
        return *paths.home / token.substr(prefix.size());
      }
    }
  }
  if (token.starts_with('/')) return token;
  if (token.size() >= 3 && is_ascii_letter(token[0]) && token[1] == ':' && token[2] == '/') {
    return token;
  }
  return paths.base / token;
}

}  // namespace

vintrel::capabilities::ProtectedFiles protected_files() {
  vintrel::capabilities::ProtectedFiles files{app_home::app_data_dir(), {}};
  for (std::string_view name : kProtectedNames) files.names.push_back(std::string(name) + "*");
  files.names.emplace_back(kProtectedFolder);
  // The leading class demands at least one letter or digit before the suffix, as
  // `names_protected_file` does.
  files.names.push_back("[a-z0-9]*" + std::string(kBotsSuffix) + "*");
  return files;
}

// "/Home/u/a/../B/" becomes "/home/u/b": the empty part after a trailing slash is dropped, and
// ".." with no name left to remove is ignored. Only a bare root ends in a slash, a form `compare`
// relies on.
std::string path_key(const stdfs::path& path) {
  std::vector<std::string> names;
  for (const stdfs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(vintrel::utf8::decode_lossy(name));
  }
  std::string key = vintrel::utf8::decode_lossy(path.root_name().string());
  key.push_back('/');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.push_back('/');
    key.append(names[i]);
  }
  std::replace(key.begin(), key.end(), '\\', '/');
  return vintrel::text::ascii_lower(key);
}

std::vector<std::string> argument_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  std::size_t at = 0;
  const auto close = [&](std::size_t end) {
    const std::string_view token = vintrel::utf8::trim(text.substr(start, end - start));
    if (!token.empty()) tokens.emplace_back(token);
  };
  while (at < text.size()) {
    // White space may take several bytes, so its width is skipped as a whole; zero means that no
    // white space starts here.
    std::size_t width = vintrel::tools::bash::white_space_at(text, at);
    if (width == 0 && kTokenBreaks.find(text[at]) != std::string_view::npos) width = 1;
    if (width == 0) {
      ++at;
      continue;
    }
    close(at);
    at += width;
    start = at;
  }
  // The last token has no break after it and would be lost without this call.
  close(text.size());
  return tokens;
}

AppCredentialGuard::Paths AppCredentialGuard::Paths::for_session(stdfs::path working_dir) {
  Paths paths;
  const stdfs::path data_dir = app_home::app_data_dir();
  paths.roots.push_back(path_key(data_dir));
  std::error_code error;
  // The error-code overload does not throw: when the directory cannot be resolved, for example
  // because it does not exist yet, the literal root stands alone.
  const stdfs::path resolved = stdfs::canonical(data_dir, error);
  if (!error) {
    std::string key = path_key(resolved);
    if (key != paths.roots.front()) paths.roots.push_back(std::move(key));
  }
  paths.base = std::move(working_dir);
  paths.home = app_home::home_dir();
  return paths;
}

AppCredentialGuard::AppCredentialGuard(Paths paths) : paths_(std::move(paths)) {}

// Arguments that yield no token, such as an empty text or a JSON number, are allowed for every
// tool.
bool AppCredentialGuard::allows(std::string_view tool, std::string_view arguments) const {
  bool reached = false;
  for (const std::string& candidate : candidates(arguments)) {
    for (std::string& token : argument_tokens(candidate)) {
      const std::string key = path_key(resolve(std::move(token), paths_));
      for (const std::string& root : paths_.roots) {
        const Reach reach = compare(key, root);
        if (reach == Reach::Protected) return false;
        if (reach == Reach::Reached) {
          // The scan goes on after this, because a later token may still name a protected file,
          // which refuses even a single-path tool.
          reached = true;
          break;
        }
      }
    }
  }
  if (!reached) return true;
  return std::find(std::begin(kSinglePathTools), std::end(kSinglePathTools), tool) !=
         std::end(kSinglePathTools);
}

BeforeOutcome AppCredentialGuard::before(vintrel::kernel::ToolCall& call,
                                         const vintrel::kernel::Tool& tool,
                                         const vintrel::kernel::RequestCtx&) {
  // The name the model called and the tool that would run must both be allowed to reach the
  // directory: an alias must not lend a sweeping tool a single-path tool's pass.
  const std::string runs = tool.name();
  // If the model calls "read_file" but the tool that runs is named "bash", a call reaching the
  // directory passes the first check and fails the second.
  if (allows(call.name, call.arguments) && allows(runs, call.arguments)) {
    return BeforeOutcome::Continue{};
  }
  return BeforeOutcome::deny(std::string(guard_notice::kCredentialGuardRefusal));
}

}  // namespace kelvane::app_credential_guard
