#include "engine/capabilities/tools/sensitive_paths.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/capabilities/pathnorm.h"
#include "engine/kernel/json.h"
#include "engine/kernel/text.h"
#include "engine/kernel/utf8.h"

namespace vintrel::tools {
namespace {

using text::ascii_iequals;
using text::ascii_lower;

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kCredentialNames = {"auth.toml", "auth/", "config.toml",
                                                              "mcp_auth.toml"};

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

constexpr std::array<std::string_view, 5> kHarmlessEnvSuffixes = {"example", "sample", "template",
                                                                  "dist", "defaults"};

constexpr std::array<std::string_view, 11> kSystemPrefixes = {
    "/System",           "/bin",         "/sbin", "/usr",  "/var",
    "/private/etc",      "/private/var", "/etc",  "/root", "/var/root",
    "/private/var/root",
};

// Kernel and boot interfaces of Linux: /proc/self/environ alone holds the process's keys, and
// writes under /sys, /dev or /boot reach hardware and the boot chain.
constexpr std::array<std::string_view, 4> kLinuxSystemPrefixes = {"/proc", "/sys", "/dev", "/boot"};

constexpr std::array<std::string_view, 8> kSystemExceptions = {
    "/usr/local",   "/private/usr/local",   "/Applications", "/Library",
    "/var/folders", "/private/var/folders", "/var/tmp",      "/private/var/tmp",
};

constexpr std::array<std::string_view, 3> kHomeKeyDirs = {".ssh", ".aws", ".gnupg"};

constexpr std::array<std::string_view, 14> kSensitiveNames = {
    ".bashrc", ".bash_profile", ".zshrc",      ".zprofile", ".zshenv", ".npmrc",   ".pypirc",
    ".env",    ".env.local",    "credentials", "id_rsa",    "id_dsa",  "id_ecdsa", "id_ed25519",
};

constexpr std::array<std::string_view, 7> kSensitiveExtensions = {"pem", "key", "p12", "pfx",
                                                                  "der", "crt", "cer"};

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
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// True when `path` equals `base` or lies under it, component by component.
bool is_under(const std::vector<fs::path>& path, const std::vector<fs::path>& base) {
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool is_under(const std::vector<fs::path>& path, std::string_view base) {
  return is_under(path, components(fs::path(base)));
}

// The name after the last ".", as Rust-style extension rules have it: none for a name that only
// starts with a dot (".pem") and for "..".
std::optional<std::string_view> extension_of(std::string_view name) {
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
  explicit StringScan(const Test& test) : test_(test) {}

  bool hit() const { return hit_; }

  bool string(string_t& value) override {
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
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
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
    return json::Json::sax_parse(text, &scan) && scan.hit();
  } catch (const std::exception&) {
    return false;
  }
}

// `path` with a leading "~" standing for `home`, "." and ".." resolved by the text.
fs::path home_expanded_normal(const fs::path& path, const std::optional<fs::path>& home) {
  const std::string& text = path.native();
  if (home && (text == "~" || text.starts_with("~/"))) {
    return (*home / text.substr(std::min<std::size_t>(text.size(), 2))).lexically_normal();
  }
  return path.lexically_normal();
}

}  // namespace

std::vector<std::string> credential_markers_for(const fs::path& base) {
  std::string text = ascii_lower(utf8::decode_lossy(base.native()));
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.ends_with('/')) text.pop_back();
  if (text.empty()) return {};
  std::vector<std::string> markers;
  markers.reserve(kCredentialNames.size());
  for (std::string_view name : kCredentialNames) {
    markers.push_back(text + "/" + std::string(name));
  }
  return markers;
}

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
    if (name.ends_with('/') && rel == name.substr(0, name.size() - 1)) return true;
    return rel.starts_with(name);
  });
}

bool env_dot_reference_is_sensitive(std::string_view lower) {
  constexpr std::string_view kEnvDot = ".env.";
  for (std::size_t at = lower.find(kEnvDot); at != std::string_view::npos;
       at = lower.find(kEnvDot, at + 1)) {
    // A ".env." inside a name (process.env.key, config.env.ts) is no .env file.
    if (at > 0) {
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
    if (!is_one_of(lower.substr(start, end - start), kHarmlessEnvSuffixes)) return true;
  }
  return false;
}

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

SensitivePaths::SensitivePaths(fs::path root, std::string_view dot_dir_name)
    : root_(std::move(root)) {
  std::vector<std::string> markers = credential_markers_for(root_);
  if (!dot_dir_name.empty()) {
    std::vector<std::string> dot_markers = credential_markers_for(fs::path("/") / dot_dir_name);
    markers.insert(markers.end(), dot_markers.begin(), dot_markers.end());
  }
  markers_ = std::make_shared<const std::vector<std::string>>(std::move(markers));
}

bool SensitivePaths::path_is_sensitive(const fs::path& path) const {
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
  const fs::path normal = home_expanded_normal(path, home);
  const std::vector<fs::path> parts = components(normal);

  if (is_system_path(parts)) return true;
  if (is_credential_path(normal, root_)) return true;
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
    std::size_t end = at + kProc.size();
    while (end < lower.size() && lower[end] != ' ' && lower[end] != '\t' && lower[end] != '\n' &&
           lower[end] != '"' && lower[end] != '\'' && lower[end] != ';' && lower[end] != '|') {
      ++end;
    }
    const std::string_view word = lower.substr(at, end - at);
    for (std::string_view name : kProcessSecretFiles) {
      const std::string tail = "/" + std::string(name);
      if (word.ends_with(tail) || word.find(tail + "/") != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

bool SensitivePaths::path_holds_secrets(const fs::path& path) const {
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
  const fs::path normal = home_expanded_normal(path, home);
  const std::vector<fs::path> parts = components(normal);

  if (is_credential_path(normal, root_)) return true;
  if (std::any_of(kSystemSecretFiles.begin(), kSystemSecretFiles.end(),
                  [&](std::string_view file) { return is_under(parts, file); })) {
    return true;
  }
  // /proc/<pid>/environ, /proc/self/task/<tid>/mem and the like.
  if (parts.size() >= 3 && parts[0] == "/" && parts[1] == "proc" &&
      std::any_of(parts.begin() + 2, parts.end(), [](const fs::path& part) {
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
  if (parts.empty()) return false;
  const std::string& name = parts.back().native();
  if (!utf8::is_valid(name)) return false;
  if (is_one_of(std::string_view(name), kSensitiveNames)) return true;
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

std::vector<fs::path> SensitivePaths::secret_file_examples() const {
  std::vector<fs::path> examples;
  for (std::string_view name : {"auth.toml", "auth/token", "config.toml", "mcp_auth.toml"}) {
    examples.push_back(root_ / name);
  }
  const std::optional<fs::path> home = capabilities::pathnorm::home_dir_from_env();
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

bool SensitivePaths::mentions(std::string_view lower) const {
  for (std::string_view needle : kSensitiveSubstrings) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  for (std::string_view needle : kTokenStoreSubstrings) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  if (mentions_process_secrets(lower)) return true;
  for (const std::string& marker : *markers_) {
    if (lower.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool SensitivePaths::references(std::string_view text) const {
  const std::string lower = ascii_lower(text);
  if (lower.find(".env\"") != std::string::npos || lower.find(".env'") != std::string::npos) {
    return true;
  }
  if (env_dot_reference_is_sensitive(lower)) return true;
  if (mentions(lower)) return true;
  return any_json_string(text, [this](const std::string& value) {
    std::string decoded = ascii_lower(value);
    std::replace(decoded.begin(), decoded.end(), '\\', '/');
    return mentions(decoded);
  });
}

std::function<bool(const fs::path&)> search_skip_predicate(fs::path base, bool skip_credentials) {
  struct Bases {
    std::once_flag once;
    std::vector<fs::path> paths;
  };
  auto bases = std::make_shared<Bases>();
  return [base = std::move(base), skip_credentials, bases](const fs::path& file) {
    const fs::path name = file.filename();
    if (const auto extension = extension_of(name.native());
        extension && ascii_iequals(*extension, "log")) {
      return true;
    }
    if (!skip_credentials) return false;
    std::call_once(bases->once, [&] {
      bases->paths.push_back(base);
      auto canonical = capabilities::pathnorm::canonicalize(base);
      if (canonical && *canonical != base) bases->paths.push_back(*canonical);
    });
    return std::any_of(bases->paths.begin(), bases->paths.end(),
                       [&](const fs::path& under) { return is_credential_path(file, under); });
  };
}

}  // namespace vintrel::tools
