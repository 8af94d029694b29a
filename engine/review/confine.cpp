/*
 * Decides, before a tool runs, whether the paths in its arguments may be used. before() parses the
 * call's JSON, hands the strings under the known path keys and a glob pattern's leading folder to
 * check_path(), and denies the call at the first reason it gets back. check_path() compares paths
 * by component, first lexically against root_, then with links resolved, then against scope_. The
 * constructor stores both members in normalised form, and the comparisons rely on that.
 */
#include "engine/review/confine.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/glob_tool.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideRepo =
    "path '{}' is outside the review repository; review tools may only access files within the "
    "repo";
constexpr std::string_view kOutsideScope =
    "path '{}' is outside the review scope; tools may only access the changed/reviewable files "
    "(and their parent directories)";
constexpr std::string_view kPathRequired =
    "path is required under review scope confinement; pass a path within the changed/reviewable "
    "files";

constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file_path", "file", "dir", "paths"};
// The tools that, without a path argument, would look at the whole repository.
constexpr std::array<std::string_view, 11> kPathTools = {"read_file",    "grep",
                                                         "glob",         "list_directory",
                                                         "ast_grep",     "read_symbol",
                                                         "list_symbols", "find_references",
                                                         "blast_radius", "file_dependencies",
                                                         "diagnostics"};

// The components of `path` after those of `base`, when `base`'s are a prefix of `path`'s.
std::optional<std::vector<std::string>> components_below(const fs::path& path,
                                                         const fs::path& base) {
  // Whole components are compared, so "/repo2/a" is not below "/repo", as it would be with a
  // string prefix. Equal paths give an empty list, which callers must tell apart from none.
  auto at = path.begin();
  for (const fs::path& part : base) {
    if (part.empty()) continue;
    while (at != path.end() && at->empty()) ++at;
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::vector<std::string> rest;
  for (; at != path.end(); ++at) {
    if (!at->empty()) rest.push_back(at->generic_string());
  }
  return rest;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// The nearest of `path` and its parents that exists (links followed), resolved canonically.
std::optional<fs::path> canonical_of_nearest_existing(fs::path path) {
  while (true) {
    std::error_code error;
    if (fs::exists(path, error)) {
      fs::path canonical = fs::canonical(path, error);
      if (error) return std::nullopt;
      return canonical;
    }
    // The parent of "/" is "/" and the parent of a bare relative name is empty; stopping at both
    // keeps the loop from running forever.
    fs::path parent = path.parent_path();
    if (parent == path || parent.empty()) return std::nullopt;
    path = std::move(parent);
  }
}

}  // namespace

fs::path lexically_normalised(const fs::path& path) {
  std::vector<fs::path> kept;
  // For "/repo/src/../../x" the list grows to repo and src, loses both and ends as x, giving "/x";
  // a ".." with nothing left to remove cannot climb above the root.
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path normal = path.root_path();
  for (const fs::path& part : kept) normal /= part;
  return normal;
}

PathConfineMiddleware::PathConfineMiddleware(const fs::path& root,
                                             const std::vector<std::string>& scope)
    : root_(lexically_normalised(capabilities::pathnorm::strip_verbatim_path(root))) {
  std::set<std::string> entries;
  for (const std::string& entry : scope) {
    const std::string_view trimmed = utf8::trim(entry);
    if (trimmed.empty()) continue;
    const std::string normal = lexically_normalised(fs::path(trimmed)).generic_string();
    if (normal.empty() || normal.starts_with('/')) continue;
    // Stored in the form join() produces, "src/a.rs" for "./src//a.rs", so that check_path() can
    // look it up as a plain string.
    entries.insert(normal);
  }
  // scope_ is engaged only when it has at least one entry, so its mere presence can stand for
  // "confined" in check_path() and before().
  if (!entries.empty()) scope_ = std::move(entries);
}

std::optional<std::string> PathConfineMiddleware::check_path(std::string_view raw) const {
  const fs::path written = raw.starts_with('/') ? fs::path(raw) : root_ / fs::path(raw);
  const fs::path candidate = lexically_normalised(written);
  const auto below = components_below(candidate, root_);
  if (!below) return text::fill_text(kOutsideRepo, {raw});

  // Links are resolved on the path as written, not on the normalised one: in "link/../x" the file
  // system follows link before going up, whereas lexical removal gives just "x". A file still to
  // be created has no canonical path, so its nearest existing parent is judged instead.
  if (const auto resolved = canonical_of_nearest_existing(written)) {
    std::error_code error;
    // The root may itself be reached through a link, so it is resolved too; otherwise paths inside
    // it would seem to lie outside.
    const fs::path canonical_root = fs::canonical(root_, error);
    if (!error && !components_below(*resolved, canonical_root)) {
      return text::fill_text(kOutsideRepo, {raw});
    }
  }

  if (!scope_) return std::nullopt;
  const std::string relative = join(*below);
  if (relative.empty()) return text::fill_text(kOutsideScope, {raw});
  if (scope_->contains(relative)) return std::nullopt;
  // The added slash makes the prefix end at a component: with the scope "src/a.rs", "src" becomes
  // "src/" and matches, while "sr" does not. The match only admits parents, so an entry that names
  // a folder does not admit the files in it.
  const std::string folder = relative + "/";
  const bool parent_of_scoped =
      std::any_of(scope_->begin(), scope_->end(),
                  [&](const std::string& entry) { return entry.starts_with(folder); });
  if (parent_of_scoped) return std::nullopt;
  return text::fill_text(kOutsideScope, {raw});
}

kernel::BeforeOutcome PathConfineMiddleware::before(kernel::ToolCall& call,
                                                    const kernel::Tool& /*tool*/,
                                                    const kernel::RequestCtx& /*requests*/) {
  const json::Json arguments = json::parse_or_discarded(call.arguments);
  if (arguments.is_discarded()) return kernel::BeforeOutcome::Continue{};
  // Stays false when no path string was found, so a number or an empty "paths" array counts as no
  // path at all.
  bool checked = false;
  if (arguments.is_object()) {
    for (const std::string_view key : kPathKeys) {
      const auto found = arguments.find(key);
      if (found == arguments.end()) continue;
      const auto check = [&](const json::Json& value) -> std::optional<std::string> {
        if (!value.is_string()) return std::nullopt;
        checked = true;
        return check_path(value.get_ref<const std::string&>());
      };
      if (found->is_array()) {
        for (const json::Json& element : *found) {
          if (auto reason = check(element)) return kernel::BeforeOutcome::deny(std::move(*reason));
        }
      } else if (auto reason = check(*found)) {
        return kernel::BeforeOutcome::deny(std::move(*reason));
      }
    }
  }
  // A glob pattern that begins with an absolute or "~" folder searches there whatever its path
  // says, so that folder is a path argument too.
  if (call.name == "glob" && arguments.is_object()) {
    const auto pattern = arguments.find("pattern");
    if (pattern != arguments.end() && pattern->is_string()) {
      const tools::GlobBase base = tools::split_glob_base(pattern->get_ref<const std::string&>());
      if (!base.base.empty()) {
        checked = true;
        if (auto reason = check_path(base.base.string())) {
          return kernel::BeforeOutcome::deny(std::move(*reason));
        }
      }
    }
  }
  if (scope_ && !checked &&
      std::find(kPathTools.begin(), kPathTools.end(), call.name) != kPathTools.end()) {
    return kernel::BeforeOutcome::deny(std::string(kPathRequired));
  }
  return kernel::BeforeOutcome::Continue{};
}

}  // namespace vintrel::review
