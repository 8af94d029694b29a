/*
 * Finds a git program, runs it so that it fails instead of waiting for input, and turns its output
 * into versions, commit ids and errors. The clone and the commit lookup ask detect_git first and
 * hand over to embedded_git when it finds nothing. Their git children go through run_git, whose
 * GitRun keeps apart a child that never started, one stopped at the deadline and one that ended
 * with a status. The address checks and the choice of credential message rest on parse_url, which
 * uses libcurl's URL parser. Nothing is cached between calls.
 */
#include "app/plugin_install/git_access.h"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "app/plugin_install/embedded_git.h"
#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/session/git_command.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::plugin_install {
namespace {

namespace fs = std::filesystem;
using vintrel::Err;

// The order matters: detect_git returns the first of these that exists.
constexpr std::array<std::string_view, 6> kFallbackLocations = {
    "/usr/bin/git",       "/usr/local/bin/git", "/opt/homebrew/bin/git",
    "/opt/local/bin/git", "/snap/bin/git",      "/app/bin/git",
};

// Compared as case-sensitive substrings of git's error output, so a failure worded differently is
// reported as an ordinary git failure.
constexpr std::array<std::string_view, 4> kCredentialMarkers = {
    "terminal prompts disabled",
    "could not read Username",
    "could not read Password",
    "Authentication failed",
};

// Runs a probe to its end; its exit status and standard output, or none when it did not start.
std::optional<std::pair<int, std::string>> probe(const vintrel::world::Command& command) {
  auto output = vintrel::session::run_git_child(command, {});
  if (!output) return std::nullopt;
  // A child ended by a signal has no exit code; -1 keeps it from passing the callers' test for 0.
  const int code = output->status.exited ? output->status.code : -1;
  return std::pair{code, std::move(output->stdout)};
}

// The result is a view into the argument. A path of slashes alone becomes empty, which is how
// validate_git_url notices that no repository is named.
std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

struct CurlUrlFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Strings handed out by curl_url_get belong to the caller and must be released with curl_free, not
// delete.
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};

// A part the URL lacks and a part that cannot be read both come back as an empty string.
std::string url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  const std::unique_ptr<char, CurlTextFree> text(raw);
  return text.get();
}

// Meant for a run with started false, since start_error is filled in just that case.
PluginError spawn_error(std::string_view what, const GitRun& run) {
  return PluginError{"spawn git " + std::string(what), run.start_error};
}

}  // namespace

bool entry_exists(const fs::path& path) {
  // symlink_status looks at the link itself, so a link to nowhere still counts. An entry that
  // cannot be inspected counts as absent.
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::span<const std::string_view> git_fallback_locations() {
  return kFallbackLocations;
}

std::optional<std::string> detect_git() {
  // A value that is not valid UTF-8 is passed over and the search goes on as if the variable were
  // unset. A valid value settles the matter either way.
  if (const char* named = std::getenv("VINTREL_GIT_PATH");
      named != nullptr && vintrel::utf8::is_valid(named)) {
    if (entry_exists(named)) return std::string(named);
    return std::nullopt;
  }
  vintrel::world::Command version = vintrel::session::git_command();
  version.arg("--version");
  // Running "--version" proves that git works; "which" is asked afterwards just to learn its full
  // path.
  if (auto ran = probe(version); ran && ran->first == 0) {
    auto which = probe(vintrel::world::Command("which").arg("git"));
    if (which && which->first == 0) {
      const std::string text = vintrel::utf8::decode_lossy(which->second);
      const std::string_view trimmed = vintrel::utf8::trim(text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    // Git has already run under this bare name, so a missing or silent "which" does not count
    // against it.
    return std::string("git");
  }
  // Here existence is enough: the candidate is not run before it is returned.
  for (std::string_view location : kFallbackLocations) {
    if (entry_exists(fs::path(location))) return std::string(location);
  }
  return std::nullopt;
}

vintrel::world::Command git_noninteractive_command(const std::string& program) {
  vintrel::world::Command command = vintrel::session::git_command(program);
  // Each setting closes one way to wait for a person: git's terminal prompt, the credential
  // manager's window, ssh's password and passphrase questions, and reading standard input.
  command.set_env("GIT_TERMINAL_PROMPT", "0")
      .set_env("GCM_INTERACTIVE", "never")
      .set_env("GIT_SSH_COMMAND", "ssh -oBatchMode=yes")
      .stdin_from(vintrel::world::Stdio::Null);
  return command;
}

std::optional<GitVersion> parse_git_version(std::string_view output) {
  const std::string decoded = vintrel::utf8::decode_lossy(output);
  const std::string_view text = vintrel::utf8::trim(decoded);
  constexpr std::string_view kPrefix = "git version";
  if (text.size() < kPrefix.size() || !text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = vintrel::utf8::trim(text.substr(kPrefix.size()));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is stored too. "2.39.5 (vendor)"
  // gives "2", "39", "5" and then empty pieces, because each non-digit closes a piece.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] < '0' || rest[i] > '9') {
      pieces.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  // Gives none for an empty piece and for a number too large for 32 bits.
  auto number = [](std::string_view piece) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) {
      return std::nullopt;
    }
    return value;
  };
  if (pieces.size() < 2) return std::nullopt;
  const auto major = number(pieces[0]);
  const auto minor = number(pieces[1]);
  if (!major || !minor) return std::nullopt;
  // The patch is optional: "2.39" has two pieces and "2.39.rc1" an empty third one, and both
  // become 2.39.0.
  const auto patch = pieces.size() > 2 ? number(pieces[2]) : std::nullopt;
  return GitVersion{*major, *minor, patch.value_or(0)};
}

std::optional<GitVersion> git_version(const std::string& program) {
  const std::array<std::string, 1> args = {"--version"};
  const GitRun run = run_git(program, args, std::nullopt);
  if (!run.succeeded()) return std::nullopt;
  return parse_git_version(run.stdout_text);
}

GitRun run_git(const std::string& program, std::span<const std::string> args,
               const std::optional<fs::path>& working_dir, const vintrel::Clock& clock) {
  vintrel::world::Command command = git_noninteractive_command(program);
  command.args(args);
  if (working_dir) command.current_dir(*working_dir);
  GitRun run;
  auto output = vintrel::session::run_git_child(command, {}, clock);
  // A timeout is reported as started with code -1, so callers take their failed-command path and
  // show this text instead of a spawn error.
  if (!output && output.error().kind == vintrel::world::ProcessError::Kind::TimedOut) {
    run.started = true;
    run.stderr_text = "git did not finish within " +
                      std::to_string(vintrel::session::kGitChildTimeout.count()) +
                      " minutes and was stopped";
    return run;
  }
  if (!output) {
    run.start_error = output.error().message;
    return run;
  }
  run.started = true;
  run.code = output->status.exited ? output->status.code : -1;
  run.stdout_text = vintrel::utf8::decode_lossy(output->stdout);
  run.stderr_text = vintrel::utf8::decode_lossy(output->stderr);
  return run;
}

Result<std::string, PluginError> git_rev_parse_head(const fs::path& repo,
                                                    const vintrel::Clock& clock) {
  const auto program = detect_git();
  if (!program) return embedded_git::rev_parse_head(repo);
  const std::array<std::string, 2> args = {"rev-parse", "HEAD"};
  const GitRun run = run_git(*program, args, repo, clock);
  if (!run.started) return Err(spawn_error("rev-parse", run));
  if (run.code != 0) return Err(PluginError{"git rev-parse failed: " + run.stderr_text, ""});
  // git ends the id with a newline, which must not become part of the commit id.
  return std::string(vintrel::utf8::trim(run.stdout_text));
}

Result<void, PluginError> git_clone_shallow(std::string_view address, const fs::path& dest,
                                            const vintrel::Clock& clock) {
  const auto program = detect_git();
  if (!program) return embedded_git::clone(address, dest, std::nullopt, true);
  // "--" ends the options, so neither the address nor the folder can be taken for one.
  const std::vector<std::string> args = {"clone",      "--depth", "1", "--", std::string(address),
                                         dest.string()};
  const GitRun run = run_git(*program, args, std::nullopt, clock);
  if (!run.started) return Err(spawn_error("clone", run));
  if (run.code != 0) return Err(git_failure("clone", "克隆", address, run));
  return {};
}

PluginError git_failure(std::string_view action, std::string_view action_word,
                        std::string_view address, const GitRun& run) {
  // The action_word is used just for the credential text; the other message keeps git's own output
  // under the English action.
  if (is_credential_failure(run.stderr_text)) {
    return PluginError{credential_failure_message(action_word, address, run.stderr_text), ""};
  }
  return PluginError{"git " + std::string(action) + " failed: " + run.stderr_text, ""};
}

std::optional<UrlParts> parse_url(std::string_view address) {
  const std::unique_ptr<CURLU, CurlUrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(address);
  // The flag lets libcurl parse schemes it has no transfer support for, which leaves the choice of
  // schemes to validate_git_url. No default scheme is requested, so an address without one does
  // not parse.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = url_part(handle.get(), CURLUPART_SCHEME);
  parts.host = url_part(handle.get(), CURLUPART_HOST);
  parts.path = url_part(handle.get(), CURLUPART_PATH);
  if (parts.scheme.empty()) return std::nullopt;
  return parts;
}

Result<void, PluginError> validate_git_url(std::string_view address) {
  const auto refuse = [&](std::string_view text) {
    return Err(PluginError{std::string(text) + std::string(address), ""});
  };
  // Surrounding white space is refused, not trimmed, because callers go on to use the address
  // exactly as given.
  if (address.empty() || vintrel::utf8::trim(address).size() != address.size()) {
    return refuse("malformed git url: ");
  }
  // git reads an operand that begins with "-" as an option, and ssh a host that does.
  if (address.front() == '-') return refuse("malformed git url: ");
  // The short form is not a URL and has to be handled before parse_url. "git@host:owner/repo"
  // passes with host "host" and path "owner/repo"; "git@host:/" has no path left, falls through
  // and is refused as malformed.
  if (address.starts_with("git@")) {
    const std::string_view rest = address.substr(4);
    if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
      const std::string_view host = rest.substr(0, colon);
      if (!host.empty() && host.find('/') == std::string_view::npos &&
          !trim_slashes(rest.substr(colon + 1)).empty()) {
        if (host.front() == '-') return refuse("malformed git url: ");
        return {};
      }
    }
  }
  const auto url = parse_url(address);
  if (!url) return refuse("unsupported or malformed git url: ");
  if (url->scheme == "ssh" || url->scheme == "https" || url->scheme == "http") {
    if (url->host.empty()) return refuse("git url missing host: ");
    if (url->host.front() == '-') return refuse("malformed git url: ");
    if (trim_slashes(url->path).empty()) return refuse("git url missing repository path: ");
    return {};
  }
  // A file URL needs no host, so its path is the one part checked.
  if (url->scheme == "file") {
    if (trim_slashes(url->path).empty()) return refuse("git url missing repository path: ");
    return {};
  }
  return Err(PluginError{"unsupported git url scheme: " + url->scheme, ""});
}

bool is_credential_failure(std::string_view error_output) {
  for (std::string_view marker : kCredentialMarkers) {
    if (error_output.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string credential_failure_message(std::string_view action, std::string_view address,
                                       std::string_view error_output) {
  const std::string output(vintrel::utf8::trim(error_output));
  const std::string word(action);
  if (!is_maker_hosting_url(address)) {
    return word +
           "失败：该仓库需要认证（私有仓库）。请改用 SSH 地址（git@…）或先用 git "
           "配置好凭证后重试。\n原始错误：" +
           output;
  }
  // The presence of auth.toml alone selects the "login expired" wording; its contents are not
  // read.
  if (entry_exists(vintrel::capabilities::vintrel_home_dir() / "auth.toml")) {
    return word + "失败：登录已过期或凭证无效，请运行 /login 重新登录后重试。\n原始错误：" + output;
  }
  return word + "失败：该私有仓库需要认证。请先 /login 登录（" + std::string(kGlendrowDomain) +
         " / " + std::string(kHollectDomain) +
         " 登录后可自动使用凭证），或改用 SSH 地址（git@…）。\n原始错误：" + output;
}

bool is_maker_hosting_url(std::string_view address) {
  const auto url = parse_url(address);
  if (!url || url->host.empty()) return false;
  for (std::string_view domain : {kGlendrowDomain, kHollectDomain}) {
    if (url->host == domain) return true;
    // The character before the suffix must be a dot, so "a.hollect.com" matches (13 - 11 - 1 = 1,
    // the dot) while "myhollect.com" does not.
    if (url->host.size() > domain.size() && url->host.ends_with(domain) &&
        url->host[url->host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool is_http_url(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace kelvane::plugin_install
