// Facts about the machine this process runs on, read once per process: the operating system's
// version and build, the webview engine and its version, and the user's locale. Telemetry and the
// diagnostics bundle report them.
//
// On Linux the version is the kernel release (`uname`), the build is what the distribution's
// version text in /etc/os-release names in its last parentheses ("12 (bookworm)" gives
// "bookworm"), the webview is WebKitGTK with the version of the library this process has loaded
// (none in a process without a web view), and the locale is the first entry of `LANGUAGE`, else `LANG`. A fact that cannot be read, or
// that is not a short plain token, is absent.
//
//   const system_info::RuntimeFacts& facts = system_info::runtime_facts();
//   record("open", system_info::runtime_facts_json());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/toolkit/json_fwd.h"

namespace kelvane::system_info {

inline constexpr std::string_view kWebviewEngine = "WebKitGTK";
// The longest fact that is kept.
inline constexpr std::size_t kMaxFactLength = 64;

struct RuntimeFacts {
  std::optional<std::string> os_version{};  // major.minor.patch
  std::optional<std::string> os_build{};
  std::string webview_engine{kWebviewEngine};
  std::optional<std::string> webview_version{};
  std::optional<std::string> locale{};  // the diagnostics bundle's, not the JSON form's

  friend bool operator==(const RuntimeFacts&, const RuntimeFacts&) = default;
};

// Where the facts come from; `read_facts` reads each of them.
struct FactSources {
  std::string kernel_release{};                  // uname's release
  std::optional<std::string> os_release_text{};  // the content of /etc/os-release
  std::optional<std::string> webview_version{};
  std::optional<std::string> language{};  // LANGUAGE
  std::optional<std::string> lang{};      // LANG
};

// `text` trimmed, when it is 1 to 64 characters of ASCII letters, digits, ".", "_" and "-".
[[nodiscard]] std::optional<std::string> token(std::string_view text);
// The run of token characters that ends at the first closing parenthesis (")" or "）") after the
// last opening one ("(" or "（"), token-checked; none when a parenthesis is missing or the run is
// empty.
[[nodiscard]] std::optional<std::string> build_from_version_text(std::string_view text);
// The leading "major.minor.patch" of a release text ("6.1.0-18-amd64" gives "6.1.0"; a missing
// minor or patch is 0); none when it does not begin with a number of at least 1.
[[nodiscard]] std::optional<std::string> version_triple(std::string_view release);
// The value of `key` in os-release text, unquoted; none when the key is missing.
[[nodiscard]] std::optional<std::string> os_release_value(std::string_view text,
                                                          std::string_view key);

// The facts of `sources`.
[[nodiscard]] RuntimeFacts facts_of(const FactSources& sources);
// The sources of this machine and process, read now.
[[nodiscard]] FactSources this_machine();

// The facts of this process, read at the first call; every later call, from any thread, shares
// them.
[[nodiscard]] const RuntimeFacts& runtime_facts();
// {"os_build","os_version","webview_engine","webview_version"}, an absent fact null; the
// locale is not among them.
[[nodiscard]] vintrel::json::Json runtime_facts_json();
[[nodiscard]] vintrel::json::Json to_json(const RuntimeFacts& facts);

}  // namespace kelvane::system_info
