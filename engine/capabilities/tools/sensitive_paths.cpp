/*
 * Decides whether a path, or a piece of text such as a tool call's arguments, reaches credentials,
 * key stores or protected system places. The constructor turns the engine home and the configured
 * folders into shared state that the methods then only read. Path questions widen in steps:
 * is_credential_file knows the configured folders, path_holds_secrets adds well-known secret
 * files, and path_is_sensitive adds system directories. Text questions run through references,
 * which looks for substrings in the raw text and again in decoded JSON strings. The two functions
 * at the end wrap the path test as file predicates for searches and are the part that follows
 * symbolic links.
 */
#include "engine/capabilities/tools/sensitive_paths.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/capabilities/pathnorm.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

namespace fs = std::filesystem;

// The trailing "/" marks a folder. is_credential_path compares by prefix, so "config.toml" also
// covers "config.toml.bak" and "auth/" covers everything below that folder.
constexpr std::array<std::string_view, 4> kCredentialNames = {"auth.toml", "auth/", "config.toml",
                                                              "mcp_auth.toml"};

// Entries must be lower case and use "/", because mentions searches for them in already lowered
// text without folding them again.
constexpr std::array<std::string_view, 20> kSensitiveSubstrings = {
    "/.ssh",
    "id_rsa",
    "id_ed25519",
    "id_ecdsa",
    "id_dsa",
    "/.aws",
    "/.gnupg",
    "/.kube",
    "/.config/gcloud",
    ".netrc",
    ".git-credentials",
    "/.docker/config",
    ".npmrc",
    ".pypirc",
    ".pem",
    ".p12",
    ".pfx",
    ".keystore",
    "/secrets/",
    "/.terraform.d",
};

// Token stores of common command-line tools, under the home directory.
constexpr std::array<std::string_view, 16> kHomeTokenStores = {
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".config/gh",
    ".config/hub",
    ".docker/config.json",
    ".config/containers/auth.json",
    ".kube",
    ".config/gcloud",
    ".azure",
    ".terraform.d/credentials.tfrc.json",
    ".cargo/credentials",
    ".cargo/credentials.toml",
    ".npmrc",
    ".pypirc",
    ".password-store",
};

// The same stores as text, for `references`; the ones the twenty substrings miss.
constexpr std::array<std::string_view, 7> kTokenStoreSubstrings = {
    "/.config/git/credentials", "/.config/gh/", "/.config/hub",
    "/containers/auth.json",    "/.azure/",     "/.cargo/credentials",
    "/.password-store"};

// Files of the system that hold password hashes or grant privileges.
constexpr std::array<std::string_view, 4> kSystemSecretFiles = {"/etc/shadow", "/etc/gshadow",
                                                                "/etc/sudoers", "/etc/sudoers.d"};

// What /proc shows of a process that can hold its secrets.
constexpr std::array<std::string_view, 3> kProcessSecretFiles = {"environ", "mem", "cmdline"};

// Compared with the whole run of letters and digits after ".env.", so ".env.example" is harmless
// while ".env.examples" is not.
constexpr std::array<std::string_view, 5> kHarmlessEnvSuffixes = {"example", "sample", "template",
                                                                  "dist", "defaults"};

// Paths are normalized by text only, with links left unresolved, so both spellings of a macOS
// folder are listed: "/etc" and "/private/etc" are the same place there.
constexpr std::array<std::string_view, 11> kSystemPrefixes = {
    "/System",           "/bin",         "/sbin", "/usr",  "/var",
    "/private/etc",      "/private/var", "/etc",  "/root", "/var/root",
    "/private/var/root",
};

// Kernel and boot interfaces of Linux: /proc/self/environ alone holds the process's keys, and
// writes under /sys, /dev or /boot reach hardware and the boot chain.
constexpr std::array<std::string_view, 4> kLinuxSystemPrefixes = {"/proc", "/sys", "/dev", "/boot"};

// An exception wins over every system prefix: "/var/tmp/x" lies under "/var" but is let through by
// "/var/tmp".
constexpr std::array<std::string_view, 8> kSystemExceptions = {
    "/usr/local",   "/private/usr/local",   "/Applications", "/Library",
    "/var/folders", "/private/var/folders", "/var/tmp",      "/private/var/tmp",
};

constexpr std::array<std::string_view, 3> kHomeKeyDirs = {".ssh", ".aws", ".gnupg"};

// Used in two ways: as exact files directly in the home directory, and by path_holds_secrets as
// the last name of a path in any directory. The comparison is case-sensitive.
constexpr std::array<std::string_view, 14> kSensitiveNames = {
    ".bashrc", ".bash_profile", ".zshrc",      ".zprofile", ".zshenv", ".npmrc",   ".pypirc",
    ".env",    ".env.local",    "credentials", "id_rsa",    "id_dsa",  "id_ecdsa", "id_ed25519",
};

// Written without the dot, as extension_of returns them, and compared without regard to ASCII
// case, so "server.PEM" matches.
constexpr std::array<std::string_view, 7> kSensitiveExtensions = {"pem", "key", "p12", "pfx",
                                                                  "der", "crt", "cer"};

// The order here is the order in which target_arg_values returns the values.
constexpr std::array<std::string_view, 5> kTargetArgKeys = {"file_path", "path", "pattern", "url",
                                                            "query"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The named components of a path (root and names, without the empty name a trailing separator
// leaves), for component-wise comparison.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    // "/a/b/" iterates as "/", "a", "b" and an empty name. Kept, that empty name would have to
    // match a component of "/a/b/c", and is_under would fail.
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// True when `path` equals `base` or lies under it, component by component.
bool is_under(const std::vector<fs::path>& path, const std::vector<fs::path>& base) {
  // The size test has to come first, since std::equal reads as many elements of `path` as `base`
  // has. An empty base contains every path, so callers must rule it out where that is not wanted.
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool is_under(const std::vector<fs::path>& path, std::string_view base) {
  return is_under(path, components(fs::path(base)));
}

// The name after the last ".", as Rust-style extension rules have it: none for a name that only
// starts with a dot (".pem") and for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  // "a.tar.gz" gives "gz", and a name ending in a dot gives an empty extension rather than none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool is_system_path(const std::vector<fs::path>& parts) {
  bool system = std::any_of(kSystemPrefixes.begin(), kSystemPrefixes.end(),
                            [&](std::string_view prefix) { return is_under(parts, prefix); });
#if defined(__linux__)
  system = system || std::any_of(kLinuxSystemPrefixes.begin(), kLinuxSystemPrefixes.end(),
                                 [&](std::string_view prefix) { return is_under(parts, prefix); });
  // /lib, /lib32, /lib64, /libx32 and the like hold the loader and the shared libraries.
  system = system || (parts.size() >= 2 && parts[0] == "/" && parts[1].native().starts_with("lib"));
#endif
  // Exceptions are consulted only once a prefix has matched. Both tests go by components, so
  // "/usr" covers "/usr/bin" but not "/usrdata".
  if (!system) return false;
  return std::none_of(kSystemExceptions.begin(), kSystemExceptions.end(),
                      [&](std::string_view exception) { return is_under(parts, exception); });
}

// Every string value of a JSON text (object member values and array elements at any depth, not
// the keys), members given twice included, is fed to a test. Only a text that is one whole JSON
// document can count as a hit.
template <class Test>
class StringScan final : public nlohmann::json_sax<json::Json> {
 public:
  // The test is kept by reference and must outlive the scan.
  explicit StringScan(const Test& test) : test_(test) {}

  bool hit() const { return hit_; }

  bool string(string_t& value) override {
    // After the first hit the test is no longer run, but parsing goes on: returning false here
    // would abort sax_parse, make it report failure and so lose the hit.
    if (!hit_) hit_ = test_(value);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  // Keys are passed over without being tested; only values count.
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Stops the parser, so sax_parse returns false and a hit found before the syntax error is
    // dropped.
    return false;
  }

 private:
  const Test& test_;
  bool hit_ = false;
};

template <class Test>
bool any_json_string(std::string_view text, const Test& test) {
  StringScan<Test> scan(test);
  try {
    // Both halves are needed: the text must parse to its end, and some string in it must have
    // passed the test.
    return json::Json::sax_parse(text, &scan) && scan.hit();
  } catch (const std::exception&) {
    // An exception from the parser or from the test counts as no hit.
    return false;
  }
}

// `path` with a leading "~" standing for `home`, "." and ".." resolved by the text.
fs::path home_expanded_normal(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string& text = path.native();
  // Only "~" alone and "~/..." are expanded; "~name/x" stays a relative path. Without a known home
  // nothing is expanded.
  if (home && (text == "~" || text.starts_with("~/"))) {
    // The minimum covers the bare "~": substr(2) on a text of one character would throw, while
    // substr(1) gives the empty rest. "~/.ssh" gives ".ssh".
    return (*home / text.substr(std::min<std::size_t>(text.size(), 2))).lexically_normal();
  }
  return path.lexically_normal();
}

// "/proc/<pid>/root/..." (the root folder as that process sees it) read as "/...".
fs::path without_process_root(const fs::path& normal) {
  // Expects a path whose ".." components are already resolved, because the parts are checked by
  // position. "/proc/12/root/etc/shadow" splits into "/", "proc", "12", "root", "etc", "shadow"
  // and comes back as "/etc/shadow"; "/proc/12/root" itself becomes "/".
  const std::vector<fs::path> parts = components(normal);
  if (parts.size() < 4 || parts[0] != "/" || parts[1] != "proc" || parts[3] != "root") {
    return normal;
  }
  fs::path rest("/");
  for (std::size_t i = 4; i < parts.size(); ++i) rest /= parts[i];
  return rest;
}

// The text of a base folder as the markers take it: ASCII lower case, "/" separators, no
// trailing "/".
std::string marker_base(const fs::path& base) {
  // "/Srv/App/" becomes "/srv/app", and the root folder becomes the empty text, which the
  // constructor skips.
  std::string text = ascii_lower(utf8::decode_lossy(base.native()));
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  return text;
}

// A file name that `pattern` matches: each "*" left out, each "?" and bracket expression
// replaced by one character it accepts.
std::string example_name(std::string_view pattern) {
  // For instance "key[0-9]*.json" gives "key0.json": the bracket contributes its first character
  // and the star nothing.
  std::string name;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') continue;
    if (c == '?') {
      name.push_back('x');
    } else if (c == '\\' && i + 1 < pattern.size()) {
      // An escaped character is taken literally, so an escaped star puts a real "*" into the name.
      name.push_back(pattern[++i]);
    } else if (c == '[') {
      std::size_t at = i + 1;
      if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) ++at;
      if (at < pattern.size()) name.push_back(pattern[at] == '!' ? 'x' : pattern[at]);
      // The search starts after the first member, because a "]" in first place belongs to the set:
      // in "[]a]" the closing bracket is the last one.
      const std::size_t close = pattern.find(']', at + 1);
      i = close == std::string_view::npos ? pattern.size() : close;
    } else {
      name.push_back(c);
    }
  }
  return name;
}

// The text of a pattern before its first wildcard.
std::string_view literal_prefix(std::string_view pattern) {
  // "token-*.json" gives "token-" and "*.json" gives nothing. With no wildcard find_first_of
  // returns npos, and the minimum turns that into the full length.
  return pattern.substr(0, std::min(pattern.size(), pattern.find_first_of("*?[\\")));
}

}  // namespace

// What copies of one set share: the markers and the protected folders.
struct SensitivePaths::Shared {
  struct Folder {
    std::vector<std::vector<fs::path>> forms;  // the folder as given and its canonical form
    // fnmatch patterns for the first name below the folder, not for a whole relative path.
    std::vector<std::string> names;
    // Kept in its original spelling for secret_file_examples; the forms are already normalized and
    // split.
    fs::path given;
  };
  // Lower-cased path beginnings that mentions looks for anywhere in a text.
  std::vector<std::string> markers;
  std::optional<fs::path> canonical_root;  // the engine home's canonical form, when it differs
  std::vector<Folder> folders;
  // Every absolute folder above, as text followed by "/": a plain absolute path that begins
  // with none of them is no credential file. Searches ask about every file they meet.
  std::vector<std::string> prefixes;
};

namespace {

// An absolute path without ".", "..", doubled separators or the /proc root detour, whose text
// alone says which folders it lies in.
bool is_plain_absolute(std::string_view text) {
  // False does not mean the path is harmful, only that its text alone settles nothing and the full
  // check must run. "/proc/" is excluded because "/proc/<pid>/root" can lead into any folder.
  if (!text.starts_with('/') || text.starts_with("/proc/")) return false;
  if (text.find("//") != std::string_view::npos || text.find("/./") != std::string_view::npos ||
      text.find("/../") != std::string_view::npos) {
    return false;
  }
  return !text.ends_with("/.") && !text.ends_with("/..");
}

void add_prefix(const fs::path& folder, std::vector<std::string>& prefixes) {
  // Only absolute paths are ever compared with the prefixes, so a relative folder needs no entry.
  if (!folder.is_absolute()) return;
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // The closing "/" keeps "/srv/app2/x" from matching the folder "/srv/app". The root folder
  // already ends in one and must not become "//".
  if (text != "/") text.push_back('/');
  prefixes.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> credential_markers_for(const fs::path& base) {
  std::string text = ascii_lower(utf8::decode_lossy(base.native()));
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  // For the root folder or an empty base the markers would be as short as "/auth.toml" and hit in
  // unrelated directories, so there are none.
  if (text.empty()) return {};
  std::vector<std::string> markers;
  markers.reserve(kCredentialNames.size());
  for (std::string_view name : kCredentialNames) {
    markers.push_back(text + "/" + std::string(name));
  }
  return markers;
}

// Purely textual and case-sensitive. `path` is cut down to the part below `base`, joined with "/",
// and tested against the credential names; `base` itself leaves an empty part and matches none of
// them.
bool is_credential_path(const fs::path& path, const fs::path& base) {
  const std::vector<fs::path> parts = components(path.lexically_normal());
  const std::vector<fs::path> base_parts = components(base.lexically_normal());
  if (!is_under(parts, base_parts)) return false;
  std::string rel;
  for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += parts[i].native();
  }
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return std::any_of(kCredentialNames.begin(), kCredentialNames.end(), [&](std::string_view name) {
    // The folder itself arrives without a trailing slash: "auth" equals "auth/" minus its last
    // character, where the prefix test below would miss it.
    if (name.ends_with('/') && rel == name.substr(0, name.size() - 1)) return true;
    return rel.starts_with(name);
  });
}

// `lower` must already be in ASCII lower case. In "cp .env.local x" a space precedes the match and
// the suffix is "local", so the answer is true; in "process.env.key" the "s" before the dot rules
// the match out.
bool env_dot_reference_is_sensitive(std::string_view lower) {
  constexpr std::string_view kEnvDot = ".env.";
  for (std::size_t at = lower.find(kEnvDot); at != std::string_view::npos;
       at = lower.find(kEnvDot, at + 1)) {
    // A ".env." inside a name (process.env.key, config.env.ts) is no .env file.
    if (at > 0) {
      // Bytes from 0x80 up belong to a non-ASCII UTF-8 character and count as part of a name, like
      // letters.
      const char before = lower[at - 1];
      if ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9') || before == '_' ||
          before == '-' || before == '.' || static_cast<unsigned char>(before) >= 0x80) {
        continue;
      }
    }
    const std::size_t start = at + kEnvDot.size();
    std::size_t end = start;
    while (end < lower.size() &&
           ((lower[end] >= 'a' && lower[end] <= 'z') || (lower[end] >= '0' && lower[end] <= '9'))) {
      ++end;
    }
    // A harmless suffix only moves the search on: "diff .env.example .env.prod" is still caught at
    // its second name. An empty suffix is not on the list and counts as sensitive.
    if (!is_one_of(lower.substr(start, end - start), kHarmlessEnvSuffixes)) return true;
  }
  return false;
}

// Gives an empty list when the arguments are not a JSON object, and passes over members that are
// absent or not strings.
std::vector<std::string> target_arg_values(std::string_view arguments) {
  auto parsed = json::parse_strict(arguments);
  if (!parsed || !parsed->is_object()) return {};
  std::vector<std::string> values;
  for (std::string_view key : kTargetArgKeys) {
    const auto member = parsed->find(key);
    if (member != parsed->end() && member->is_string()) {
      values.push_back(member->get<std::string>());
    }
  }
  return values;
}

SensitivePaths::SensitivePaths(fs::path root, std::string_view dot_dir_name,
                               const std::vector<capabilities::ProtectedFiles>& protected_files)
    : root_(std::move(root)) {
  // Filled through a local pointer and stored in shared_ only when complete, so copies of the set
  // share one finished state.
  auto shared = std::make_shared<Shared>();
  shared->markers = credential_markers_for(root_);
  if (!dot_dir_name.empty()) {
    // The leading "/" anchors the name at the start of a component and leaves the parent open: for
    // ".app" the marker "/.app/config.toml" is found in "~/.app/config.toml" as well as under any
    // other directory.
    std::vector<std::string> dot_markers = credential_markers_for(fs::path("/") / dot_dir_name);
    shared->markers.insert(shared->markers.end(), dot_markers.begin(), dot_markers.end());
  }
  if (root_.is_absolute()) {
    std::error_code error;
    // Fails when the folder does not exist yet; then only the form as given is protected.
    fs::path canonical = fs::canonical(root_, error);
    if (!error && components(canonical) != components(root_.lexically_normal())) {
      shared->canonical_root = std::move(canonical);
    }
  }
  for (const capabilities::ProtectedFiles& files : protected_files) {
    // An empty folder has no components and would contain every path, so such an entry must not
    // get through.
    if (files.dir.empty() || files.names.empty()) continue;
    Shared::Folder folder{{components(files.dir.lexically_normal())}, files.names, files.dir};
    std::error_code error;
    const fs::path canonical = fs::canonical(files.dir, error);
    if (!error && components(canonical) != folder.forms.front()) {
      folder.forms.push_back(components(canonical));
    }
    std::vector<std::string> bases{marker_base(files.dir)};
    // The second form exists only if canonicalizing succeeded and led elsewhere, so `canonical` is
    // valid here.
    if (folder.forms.size() > 1) bases.push_back(marker_base(canonical));
    for (const std::string& base : bases) {
      if (base.empty()) continue;
      for (const std::string& name : files.names) {
        const std::string_view prefix = literal_prefix(name);
        // A wildcard cannot be searched for as text, so the marker ends before it and is broader
        // than the pattern: "token-*.json" under "/srv/app" becomes "/srv/app/token-", which also
        // hits "/srv/app/token-x.txt".
        if (!prefix.empty()) shared->markers.push_back(base + "/" + ascii_lower(prefix));
      }
    }
    shared->folders.push_back(std::move(folder));
  }
  // Each form that is_credential_file compares against needs its prefix here. A folder added to
  // the checks but not to this list would be dismissed by the early return there.
  add_prefix(root_, shared->prefixes);
  if (shared->canonical_root) add_prefix(*shared->canonical_root, shared->prefixes);
  for (const Shared::Folder& folder : shared->folders) {
    for (const std::vector<fs::path>& form : folder.forms) {
      fs::path joined;
      for (const fs::path& part : form) joined /= part;
      add_prefix(joined, shared->prefixes);
    }
  }
  shared_ = std::move(shared);
}

SensitivePaths::SensitivePaths(const capabilities::ProductDirs& dirs)
    : SensitivePaths(dirs.home, dirs.home_dir_name, dirs.protected_files) {}

// The reference points into the shared state and is valid while some copy of this set holds it.
const std::vector<std::string>& SensitivePaths::markers() const {
  return shared_->markers;
}

// Goes by the text of the path without touching the file system, so links inside it are not
// followed; credential_file_filter adds that step.
bool SensitivePaths::is_credential_file(const fs::path& path) const {
  // Most files of a search end here: with the prefix "/home/me/.app/", the path "/home/me/src/a.c"
  // is dismissed by string comparison, without being split into components.
  if (is_plain_absolute(path.native()) &&
      std::none_of(shared_->prefixes.begin(), shared_->prefixes.end(),
                   [&](const std::string& prefix) { return path.native().starts_with(prefix); })) {
    return false;
  }
  const fs::path normal = without_process_root(path.lexically_normal());
  if (is_credential_path(normal, root_)) return true;
  if (shared_->canonical_root && is_credential_path(normal, *shared_->canonical_root)) return true;
  const std::vector<fs::path> parts = components(normal);
  for (const Shared::Folder& folder : shared_->folders) {
    for (const std::vector<fs::path>& form : folder.forms) {
      // A path no longer than the folder is the folder itself or lies outside it. The size test
      // also guarantees that parts[form.size()] below exists.
      if (parts.size() <= form.size() || !is_under(parts, form)) continue;
      // Only the first name below the folder is matched, so the pattern "tokens" covers
      // "tokens/a/b" too.
      const std::string& first = parts[form.size()].native();
      for (const std::string& name : folder.names) {
        if (::fnmatch(name.c_str(), first.c_str(), FNM_CASEFOLD) == 0) return true;
      }
    }
  }
  return false;
}

// The broadest of the path tests. "/usr/bin/ls" is sensitive here because of its system prefix,
// although path_holds_secrets says no to it.
bool SensitivePaths::path_is_sensitive(const fs::path& path) const {
  // Read on each call, so a changed environment takes effect at once.
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
  const fs::path normal = home_expanded_normal(path, home);
  const std::vector<fs::path> parts = components(normal);

  if (is_system_path(parts)) return true;
  if (is_credential_file(normal)) return true;
  if (home) {
    const fs::path home_normal = home->lexically_normal();
    for (std::string_view dir : kHomeKeyDirs) {
      if (is_under(parts, components(home_normal / dir))) return true;
    }
    for (std::string_view name : kSensitiveNames) {
      if (parts == components(home_normal / name)) return true;
    }
  }
  return path_holds_secrets(normal);
}

namespace {

// "/proc/<anything>/environ" (or mem, cmdline) within one word of a lower-cased text.
bool mentions_process_secrets(std::string_view lower) {
  constexpr std::string_view kProc = "/proc/";
  for (std::size_t at = lower.find(kProc); at != std::string_view::npos;
       at = lower.find(kProc, at + 1)) {
    // The word runs to the next blank, quote, ";" or "|". In "cat /proc/self/environ; ls" it is
    // "/proc/self/environ".
    std::size_t end = at + kProc.size();
    while (end < lower.size() && lower[end] != ' ' && lower[end] != '\t' && lower[end] != '\n' &&
           lower[end] != '"' && lower[end] != '\'' && lower[end] != ';' && lower[end] != '|') {
      ++end;
    }
    const std::string_view word = lower.substr(at, end - at);
    for (std::string_view name : kProcessSecretFiles) {
      const std::string tail = "/" + std::string(name);
      // The name must be a whole component, at the end or followed by "/". "/proc/meminfo"
      // therefore does not count as "mem".
      if (word.ends_with(tail) || word.find(tail + "/") != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

bool SensitivePaths::path_holds_secrets(const fs::path& path) const {
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
  // The /proc root detour is removed before any comparison, so "/proc/1/root/etc/shadow" is judged
  // as "/etc/shadow".
  const fs::path normal = without_process_root(home_expanded_normal(path, home));
  const std::vector<fs::path> parts = components(normal);

  if (is_credential_file(normal)) return true;
  if (std::any_of(kSystemSecretFiles.begin(), kSystemSecretFiles.end(),
                  [&](std::string_view file) { return is_under(parts, file); })) {
    return true;
  }
  // /proc/<pid>/environ, /proc/self/task/<tid>/mem and the like.
  if (parts.size() >= 3 && parts[0] == "/" && parts[1] == "proc" &&
      std::any_of(parts.begin() + 2, parts.end(), [](const fs::path& part) {
        // Any component after "proc" may match, because the file sits at different depths for a
        // process and for one of its threads.
        return is_one_of(part.native(), kProcessSecretFiles);
      })) {
    return true;
  }
  if (home) {
    const fs::path home_normal = home->lexically_normal();
    for (std::string_view dir : kHomeKeyDirs) {
      if (is_under(parts, components(home_normal / dir))) return true;
    }
    for (std::string_view store : kHomeTokenStores) {
      if (is_under(parts, components(home_normal / store))) return true;
    }
  }
  // An empty path has no components, and back() on an empty vector is undefined.
  if (parts.empty()) return false;
  const std::string& name = parts.back().native();
  if (!utf8::is_valid(name)) return false;
  if (is_one_of(std::string_view(name), kSensitiveNames)) return true;
  // Key names are compared by their beginning, so "id_rsa_work" and "id_rsa.pub" match as well.
  if (name == ".netrc" || name == ".git-credentials" || name.starts_with("id_rsa") ||
      name.starts_with("id_ed25519") || name.starts_with("id_ecdsa") ||
      name.starts_with("id_dsa")) {
    return true;
  }
  const std::optional<std::string_view> extension = extension_of(name);
  return extension &&
         std::any_of(kSensitiveExtensions.begin(), kSensitiveExtensions.end(),
                     [&](std::string_view ext) { return ascii_iequals(*extension, ext); });
}

// The paths are built from names alone and need not exist. "auth/token" represents the whole
// "auth/" folder, and wildcard patterns are turned into concrete names by example_name.
std::vector<fs::path> SensitivePaths::secret_file_examples() const {
  std::vector<fs::path> examples;
  for (std::string_view name : {"auth.toml", "auth/token", "config.toml", "mcp_auth.toml"}) {
    examples.push_back(root_ / name);
  }
  for (const Shared::Folder& folder : shared_->folders) {
    for (const std::string& name : folder.names)
      examples.push_back(folder.given / example_name(name));
  }
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
  // Without a home directory only the engine home and the configured folders supply examples.
  if (!home) return examples;
  for (std::string_view name :
       {".ssh/id_rsa", ".ssh/id_ed25519", ".ssh/id_ecdsa", ".aws/credentials",
        ".gnupg/private-keys-v1.d", ".kube/config", ".config/gcloud/credentials.db"}) {
    examples.push_back(*home / name);
  }
  for (std::string_view store : kHomeTokenStores) examples.push_back(*home / store);
  for (std::string_view name : kSensitiveNames) examples.push_back(*home / name);
  return examples;
}

// Expects text in ASCII lower case with "/" separators. One hit in any list is enough, so the
// order of the tests does not change the answer.
bool SensitivePaths::mentions(std::string_view lower) const {
  for (std::string_view needle : kSensitiveSubstrings) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  for (std::string_view needle : kTokenStoreSubstrings) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  if (mentions_process_secrets(lower)) return true;
  for (const std::string& marker : shared_->markers) {
    if (lower.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool SensitivePaths::references(std::string_view text) const {
  const std::string lower = ascii_lower(text);
  // A closing quote right after ".env" shows that the name ends there, as in {"path": "app/.env"};
  // names that go on after another dot are left to env_dot_reference_is_sensitive.
  if (lower.find(".env\"") != std::string::npos || lower.find(".env'") != std::string::npos) {
    return true;
  }
  if (env_dot_reference_is_sensitive(lower)) return true;
  if (mentions(lower)) return true;
  // The raw text can hide a path behind JSON escapes. A value written with doubled backslashes
  // before ".ssh" holds no "/.ssh", but decoding leaves single backslashes, which become "/" and
  // then match.
  return any_json_string(text, [this](const std::string& value) {
    std::string decoded = ascii_lower(value);
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    return mentions(decoded);
  });
}

std::function<bool(const fs::path&)> credential_file_filter(SensitivePaths sensitive,
                                                            fs::path search_root) {
  struct Roots {
    // A once_flag cannot be copied while std::function requires a copyable callable, so this state
    // sits behind a shared pointer. Copies of the predicate thereby also share one resolution of
    // the root.
    std::once_flag once;
    std::vector<fs::path> given;        // the search root as given, "." and ".." resolved
    std::optional<fs::path> canonical;  // where it really lies, when that differs
  };
  auto roots = std::make_shared<Roots>();
  return [sensitive = std::move(sensitive), search_root = std::move(search_root),
          roots](const fs::path& file) {
    if (sensitive.is_credential_file(file)) return true;
    // The root is resolved on the first file that gets this far, and only once even when several
    // threads call the predicate.
    std::call_once(roots->once, [&] {
      roots->given = components(search_root.lexically_normal());
      auto canonical = capabilities::pathnorm::canonicalize(search_root);
      if (canonical && components(*canonical) != roots->given) roots->canonical = *canonical;
    });
    // Below a root the search reached through a link, the file lies where the link leads.
    if (roots->canonical) {
      const std::vector<fs::path> parts = components(file.lexically_normal());
      if (parts.size() > roots->given.size() && is_under(parts, roots->given)) {
        // With the root "/w/link" leading to "/srv/app", the file "/w/link/auth.toml" is tested
        // again as "/srv/app/auth.toml".
        fs::path real = *roots->canonical;
        for (std::size_t i = roots->given.size(); i < parts.size(); ++i) real /= parts[i];
        if (sensitive.is_credential_file(real)) return true;
      }
    }
    struct stat info {};
    // lstat looks at the entry itself; stat would follow the link and never report one. Ordinary
    // files stop here and are spared the cost of canonicalizing.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    const auto target = capabilities::pathnorm::canonicalize(file);
    return target && sensitive.is_credential_file(*target);
  };
}

std::function<bool(const fs::path&)>
search_skip_predicate(SensitivePaths sensitive, fs::path search_root, bool skip_credentials) {
  // Stays empty when credentials are not to be skipped. Calling an empty std::function throws,
  // hence the check before the call below.
  std::function<bool(const fs::path&)> credential;
  if (skip_credentials)
    credential = credential_file_filter(std::move(sensitive), std::move(search_root));
  return [credential = std::move(credential)](const fs::path& file) {
    // Must be a named variable: extension_of returns a view into its text, which would dangle if
    // filename() were used as a temporary.
    const fs::path name = file.filename();
    // Log files are skipped whatever `skip_credentials` says. "build.LOG" matches, while a file
    // named just ".log" has no extension and does not.
    if (const auto extension = extension_of(name.native());
        extension && ascii_iequals(*extension, "log")) {
      return true;
    }
    return credential && credential(file);
  };
}

}  // namespace vintrel::tools
