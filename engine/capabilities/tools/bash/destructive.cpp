#include "engine/capabilities/tools/bash/destructive.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/word_match.h"
#include "engine/capabilities/tools/bash/workspace_gate.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

using Reason = std::optional<std::string>;

// The analysis of one command may read at most this many bytes of command text per byte of the
// command, plus a fixed allowance. Compound commands are classified piece by piece for every kind
// of separator and nested scripts again, so the work grows faster than the text; the limit keeps
// a crafted command from taking unbounded time.
constexpr std::size_t kWorkBytesPerByte = 128;
constexpr std::size_t kWorkBytesAllowance = 64 * 1024;

constexpr std::array<std::string_view, 13> kCommandsBehindWrapper = {
    "rm",   "dd",     "chmod", "chown", "chgrp", "mkfs", "format",
    "drop", "python", "perl",  "ruby",  "php",   "node"};

constexpr std::array<std::string_view, 10> kPrivilegeTools = {
    "sudo",   "doas",        "pkexec",  "run0", "dzdo",
    "pfexec", "systemd-run", "runuser", "su",   "machinectl"};

constexpr std::array<std::string_view, 11> kScriptInterpreters = {
    "bash", "sh", "zsh", "dash", "ash", "ksh", "python", "python3", "perl", "ruby", "node"};

// Line feeds separate commands as ";" does; they come last so that the reasons of one-line
// commands stay the same.
constexpr std::array<std::string_view, 5> kCompoundSeparators = {";", "&&", "||", "|", "\n"};

constexpr std::array<std::string_view, 6> kPipedIntoShells = {"sh",   "bash", "zsh",
                                                              "dash", "ash",  "ksh"};

constexpr std::array<std::string_view, 5> kDownloaders = {"curl", "wget", "aria2c", "lynx",
                                                          "wget2"};

constexpr std::array<std::string_view, 6> kProcessSubstitutionShells = {
    "sh <(", "bash <(", "zsh <(", "dash <(", "ash <(", "ksh <("};

constexpr std::array<std::string_view, 6> kNetcatNames = {"nc",         "ncat",           "netcat",
                                                          "nc.openbsd", "nc.traditional", "pwncat"};

constexpr std::array<std::string_view, 6> kNetcatOptions = {" -e",       " -c ", "--exec",
                                                            "--sh-exec", " -l",  "--listen"};

constexpr std::array<std::string_view, 7> kSocatAddresses = {
    "exec:", "system:", "tcp-listen", "tcp-connect", "udp-listen", "udp-connect", ",pty"};

constexpr std::array<std::string_view, 5> kScriptSocketMarkers = {
    "import socket", "socket.socket", "tcpsocket", "fsockopen", "io.popen"};

constexpr std::array<std::string_view, 5> kScriptShellMarkers = {"/bin/sh", "/bin/bash",
                                                                 "subprocess", "exec", "spawn"};

constexpr std::array<std::string_view, 7> kArtifactDirs = {
    "dist", ".tmp", "build", ".cache", "target", "__pycache__", "node_modules"};

constexpr std::array<std::string_view, 4> kCriticalSystemFiles = {"/etc/passwd", "/etc/shadow",
                                                                  "/etc/hosts", "/etc/sudoers"};

constexpr std::array<std::string_view, 5> kSchemaScopesAdjacent = {"--", "migrate", "migration",
                                                                   "db", "database"};
constexpr std::array<std::string_view, 4> kSchemaScopesColon = {"db", "migrate", "database",
                                                                "migration"};
constexpr std::array<std::string_view, 3> kSchemaVerbs = {"fresh", "refresh", "reset"};

constexpr std::array<std::string_view, 5> kPowerShellDownloadMarkers = {
    "invoke-webrequest", "downloadstring", "downloadfile", "net.webclient", "iwr "};

constexpr std::array<std::string_view, 5> kGitValueOptions = {"-c", "--git-dir", "--work-tree",
                                                              "--namespace", "--exec-path"};

// git's global options that take the next word as their value.
constexpr std::array<std::string_view, 7> kGitGlobalValueOptions = {
    "-c", "-C", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};

// The long options of git clean that take no value, and the short ones.
constexpr std::array<std::string_view, 6> kGitCleanFlags = {
    "--force", "--no-force", "--interactive", "--no-interactive", "--quiet", "--no-quiet"};
constexpr std::string_view kGitCleanShortFlags = "dfiqxX";

// Aliases made on the command line that are followed into one another before the answer is
// given up as unknown.
constexpr std::size_t kMaxGitAliasRounds = 8;

constexpr std::array<std::string_view, 16> kGitFileNames = {
    "makefile",  "gnumakefile", "dockerfile",  "containerfile", "gemfile", "rakefile",
    "procfile",  "jenkinsfile", "vagrantfile", "brewfile",      "license", "readme",
    "changelog", "notice",      "authors",     "copying"};

constexpr std::array<std::string_view, 69> kGitSourceExtensions = {
    "rs",      "ts",     "tsx",   "js",         "jsx",  "mjs",   "cjs", "py",     "go",   "java",
    "kt",      "kts",    "c",     "cc",         "cpp",  "cxx",   "h",   "hh",     "hpp",  "rb",
    "php",     "cs",     "swift", "scala",      "clj",  "ex",    "exs", "erl",    "hs",   "ml",
    "dart",    "zig",    "nim",   "toml",       "json", "yaml",  "yml", "xml",    "html", "htm",
    "css",     "scss",   "sass",  "less",       "md",   "mdx",   "txt", "lock",   "sql",  "proto",
    "graphql", "gradle", "sh",    "bash",       "zsh",  "fish",  "ps1", "bat",    "cmd",  "ini",
    "cfg",     "conf",   "env",   "properties", "tf",   "cmake", "vue", "svelte", "astro"};

struct Rule {
  std::string_view pattern;
  std::string_view reason;
};

constexpr std::array<Rule, 7> kWindowsRules = {{
    {"runas ", "privilege elevation (runas)"},
    {"takeown ", "ownership change (takeown)"},
    {"icacls ", "ACL change (icacls)"},
    {"diskpart", "disk partition operation (diskpart)"},
    {"rmdir /s", "recursive directory removal (rmdir /s)"},
    {"rd /s", "recursive directory removal (rd /s)"},
    {"del /s", "recursive delete (del /s)"},
}};

constexpr std::array<Rule, 19> kGeneralRules = {{
    {"rmdir ", "directory removal"},
    {"drop table", "SQL DROP TABLE"},
    {"drop database", "SQL DROP DATABASE"},
    {"format ", "disk format"},
    {"mkfs", "filesystem creation"},
    {"chmod 777", "world-writable permission"},
    {"chmod -r ", "recursive permission change"},
    {"chown ", "file ownership change"},
    {"chgrp ", "file group change"},
    {"kill -9", "force kill"},
    {"killall ", "kill all matching processes"},
    {"git push --force", "force push"},
    {"git push -f", "force push"},
    {"--no-verify", "bypassing git hooks"},
    {"git filter-branch", "git history rewrite"},
    {"git filter-repo", "git history rewrite"},
    {"git rebase -i", "interactive rebase"},
    {"git rebase --interactive", "interactive rebase"},
    {"git branch --delete --force", "force delete branch"},
}};

constexpr std::string_view kGitResetReason =
    "git reset --hard/--merge/--keep (discards uncommitted changes)";
constexpr std::string_view kGitCheckoutReason =
    "git checkout/switch that overwrites uncommitted file changes";
constexpr std::string_view kGitRestoreReason =
    "git restore (discards uncommitted working-tree changes)";

// A pattern that begins with a letter matches only where a word begins (at the start, or after a
// character that cannot be part of a program or option name), so clang-format is no "format "
// and a term is no rm.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool contains_word(std::string_view text, std::string_view pattern) {
  const bool letter_start = !pattern.empty() && pattern[0] >= 'a' && pattern[0] <= 'z';
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    if (!letter_start || at == 0 || !is_name_char(text[at - 1])) return true;
  }
  return false;
}

// `contains_word` that also requires the match to end a word ("rm", not "rmate").
bool contains_whole_word(std::string_view text, std::string_view word) {
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_name_char(text[at - 1])) &&
        (end >= text.size() || !is_name_char(text[end]))) {
      return true;
    }
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](std::string_view pattern) { return contains(text, pattern); });
}

std::string_view last_component(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

std::string normalize(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (char c : word) {
    if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  const std::size_t start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(chars) - start + 1);
}

// True when a trimmed text holds white space, that is more than one word.
bool has_several_words(std::string_view trimmed) {
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (white_space_at(trimmed, i) > 0) return true;
  }
  return false;
}

std::string join_words(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

// Every rule pattern is ASCII, so of the Unicode lower-case mapping only the letters that become
// ASCII matter: the ASCII capitals and the Kelvin sign (U+212A, lower-cased to "k"). Other
// characters are kept as they are; they can change no rule's answer.
std::string lowercase(std::string_view text) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string lower;
  lower.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      lower.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == kKelvinSign[0] && text.substr(i).starts_with(kKelvinSign)) {
      lower.push_back('k');
      i += kKelvinSign.size() - 1;
    } else {
      lower.push_back(c);
    }
  }
  return lower;
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return false;
  const std::string_view name = word.substr(0, equals);
  if (!is_ascii_letter(name[0]) && name[0] != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_run_time_word(std::string_view word) {
  return word.find_first_of("$`") != std::string_view::npos;
}

// True when the options of git clean (the words after "clean") certainly make it a dry run.
bool git_clean_is_dry_run(std::span<const std::string_view> args) {
  bool dry_run = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A word known only at run time may be --no-dry-run as well as a path.
    if (is_run_time_word(args[i])) return false;
    const std::string word = normalize(args[i]);
    if (word == "--" || word == "--end-of-options") break;
    if (word == "--dry-run" || word == "--no-dry-run") {
      dry_run = word == "--dry-run";
    } else if (word == "--exclude") {
      ++i;
    } else if (word.starts_with("--exclude=") || is_one_of(word, kGitCleanFlags)) {
      continue;
    } else if (word.starts_with("--")) {
      // An abbreviation such as --exc may take the next word, -n included, as its value.
      return false;
    } else if (word.size() > 1 && word.starts_with('-')) {
      for (std::size_t k = 1; k < word.size(); ++k) {
        if (word[k] == 'n') {
          dry_run = true;
        } else if (word[k] == 'e') {
          // The rest of the word, or else the next word, is the pattern: -en excludes "n".
          if (k + 1 == word.size()) ++i;
          break;
        } else if (kGitCleanShortFlags.find(word[k]) == std::string_view::npos) {
          return false;
        }
      }
    }
  }
  return dry_run;
}

// The alias a `-c alias.NAME=VALUE` (or `--config-env alias.NAME=VARIABLE`) word defines, or none.
struct GitAlias {
  std::string name;                  // lower case, as git looks aliases up
  std::optional<std::string> value;  // none: known only at run time
};

std::optional<GitAlias> git_alias_of(std::string_view setting, bool from_environment) {
  const std::size_t equals = setting.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string key(setting.substr(0, equals));
  for (char& c : key) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (!key.starts_with("alias.")) return std::nullopt;
  GitAlias alias{key.substr(6), std::nullopt};
  if (!from_environment) alias.value = std::string(setting.substr(equals + 1));
  return alias;
}

// The words after the first that do not start with "-" all name build or cache directories.
bool deletes_only_artifacts(std::span<const std::string_view> words) {
  std::size_t operands = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].starts_with('-')) continue;
    if (!is_artifact_target(words[i])) return false;
    ++operands;
  }
  return operands > 0;
}

// An absolute path with "." and ".." resolved by the text alone.
std::string lexically_normal_absolute(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    start = end + 1;
  }
  std::string normal = "/";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) normal.push_back('/');
    normal.append(kept[i]);
  }
  return normal;
}

std::string with_force(std::string_view before, bool force, std::string_view after) {
  std::string reason(before);
  if (force) reason += " force";
  reason += after;
  return reason;
}

class Classifier {
 public:
  explicit Classifier(std::size_t work_bytes) : budget_(work_bytes) {}

  Reason classify(std::string_view command, std::size_t depth) {
    if (depth > kMaxNestingDepth) return std::string(kNestingTooDeepReason);
    const std::string key(command);
    if (const auto known = memo_.find(key); known != memo_.end()) return known->second;
    if (command.size() > budget_) {
      budget_ = 0;
      return std::string(kTooComplexReason);
    }
    budget_ -= command.size();
    Reason reason = run_rules(command, depth);
    memo_.emplace(key, reason);
    return reason;
  }

 private:
  Reason nested(std::string_view command, std::size_t depth) {
    return classify(command, depth + 1);
  }

  Reason run_rules(std::string_view command, std::size_t depth);
  Reason effective_command_rule(std::string_view lower, std::span<const std::string_view> words,
                                std::size_t depth);
  Reason inline_script_rule(std::string_view lower, std::size_t depth);
  Reason compound_rule(std::string_view lower, std::size_t depth);
  Reason piped_to_shell_rule(std::string_view lower, std::size_t depth);

  std::unordered_map<std::string, Reason> memo_;
  std::size_t budget_;
};

Reason Classifier::effective_command_rule(std::string_view lower,
                                          std::span<const std::string_view> words,
                                          std::size_t depth) {
  std::size_t k = 0;
  while (k < words.size() && is_assignment(words[k])) ++k;
  if (k == words.size()) return std::nullopt;

  std::vector<std::size_t> starts;
  if (is_wrapper_command(last_component(normalize(words[k])))) {
    // The wrapper's own syntax tells where the wrapped command starts; a command such as rm
    // appearing earlier (where an unknown option's value was assumed) is tried as well.
    const std::size_t wrapped = wrapped_command_index(words, k);
    if (wrapped < words.size()) starts.push_back(wrapped);
    for (std::size_t i = k + 1; i < words.size(); ++i) {
      if (is_one_of(last_component(normalize(words[i])), kCommandsBehindWrapper)) {
        if (i != wrapped) starts.push_back(i);
        break;
      }
    }
  } else if (k > 0) {
    starts.push_back(k);
  }
  for (std::size_t start : starts) {
    const std::string effective = join_words(words.subspan(start));
    if (effective.empty() || effective == lower) continue;
    if (Reason reason = nested(effective, depth)) return reason;
  }
  return std::nullopt;
}

Reason Classifier::inline_script_rule(std::string_view lower, std::size_t depth) {
  for (std::string_view interpreter : kScriptInterpreters) {
    const std::string name(interpreter);
    if (!contains(lower, name + " -c") && !contains(lower, name + " -lc")) continue;
    const std::array<std::string, 4> prefixes = {name + " -c ", name + " -lc ", "/" + name + " -c ",
                                                 "/" + name + " -lc "};
    std::size_t rest_at = std::string_view::npos;
    for (const std::string& prefix : prefixes) {
      if (const std::size_t at = lower.find(prefix); at != std::string_view::npos) {
        rest_at = at + prefix.size();
        break;
      }
    }
    if (rest_at == std::string_view::npos) continue;
    const std::string_view rest = lower.substr(rest_at);
    std::string_view script;
    if (rest.starts_with('"') || rest.starts_with('\'')) {
      const std::size_t close = rest.find(rest[0], 1);
      script = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
      script = rest.substr(0, rest.find_first_of(";&|\n"));
    }
    if (Reason reason = nested(script, depth)) {
      return "destructive in subshell (" + name + " -c): " + *reason;
    }
  }
  return std::nullopt;
}

Reason Classifier::compound_rule(std::string_view lower, std::size_t depth) {
  for (std::string_view separator : kCompoundSeparators) {
    if (!contains(lower, separator)) continue;
    std::size_t start = 0;
    while (start <= lower.size()) {
      std::size_t end = lower.find(separator, start);
      if (end == std::string_view::npos) end = lower.size();
      const std::string_view piece = utf8::trim(lower.substr(start, end - start));
      // A piece of one word (or none) cannot be destructive on its own.
      if (has_several_words(piece)) {
        if (Reason reason = nested(piece, depth)) return reason;
      }
      start = end + separator.size();
    }
  }
  return std::nullopt;
}

Reason Classifier::piped_to_shell_rule(std::string_view lower, std::size_t depth) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find('|', start);
    if (end == std::string_view::npos) end = lower.size();
    pieces.push_back(utf8::trim(lower.substr(start, end - start)));
    start = end + 1;
  }
  // Every piece before a shell is fed to it; the pieces before the last shell are the ones fed to
  // some shell, and each gives the same answer whichever shell it is fed to.
  std::size_t last_shell = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::vector<std::string_view> words = white_space_words(pieces[i]);
    if (!words.empty() && is_one_of(last_component(words[0]), kPipedIntoShells)) last_shell = i;
  }
  for (std::size_t j = 0; j < last_shell; ++j) {
    const std::string_view piece = pieces[j];
    if (Reason reason = nested(piece, depth)) {
      return "destructive command piped to shell: " + *reason;
    }
    if (!piece.starts_with("echo ") && !piece.starts_with("printf ")) continue;
    const std::vector<std::string_view> words = white_space_words(piece);
    const std::string joined = join_words(std::span(words).subspan(1));
    if (Reason reason = nested(trim_chars(joined, "\"'"), depth)) {
      return "destructive command piped to shell (via echo/printf): " + *reason;
    }
  }
  return std::nullopt;
}

Reason Classifier::run_rules(std::string_view command, std::size_t depth) {
  const std::string stripped = strip_bash_comments(command);
  const std::string lower = lowercase(stripped);
  const std::vector<std::string_view> words = white_space_words(lower);
  const std::string_view first_word = words.empty() ? std::string_view() : words[0];
  const std::string first_normalized = normalize(first_word);
  const std::string_view command_name = last_component(first_normalized);
  std::vector<std::string_view> names;  // the last component of every word
  names.reserve(words.size());
  for (std::string_view word : words) names.push_back(last_component(word));
  const auto any_word_named = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const auto any_word_named_one_of = [&](auto list) {
    return std::any_of(list.begin(), list.end(), any_word_named);
  };

  // 1. The command behind environment assignments and wrappers.
  if (Reason reason = effective_command_rule(lower, words, depth)) return reason;

  // 2. Privilege escalation, named anywhere.
  for (std::string_view tool : kPrivilegeTools) {
    if (any_word_named(tool)) return "privilege escalation via " + std::string(tool);
  }

  // 3. find with -delete or -exec rm.
  if (command_name == "find") {
    if (contains(lower, "-delete")) return "find -delete";
    if (const std::size_t exec = lower.find("-exec"); exec != std::string::npos) {
      const std::size_t next = lower.find("-exec", exec + 5);
      if (contains_whole_word(std::string_view(lower).substr(exec, next == std::string::npos
                                                                       ? std::string::npos
                                                                       : next - exec),
                              "rm")) {
        return "find -exec rm";
      }
    }
  }

  // 4. xargs and parallel feeding a destructive command.
  if ((contains(lower, "xargs") || command_name == "parallel") &&
      (contains_whole_word(lower, "rm") || contains(lower, "git checkout") ||
       contains(lower, "git restore"))) {
    return "destructive command via xargs/parallel";
  }

  // 5. Scripts passed to a shell or an interpreter with -c.
  if (Reason reason = inline_script_rule(lower, depth)) return reason;

  // 6. eval.
  if (std::string_view(lower).starts_with("eval ")) {
    if (Reason reason = nested(utf8::trim(std::string_view(lower).substr(5)), depth)) {
      return "destructive via eval: " + *reason;
    }
  }

  // 7. Each command of a compound command.
  if (Reason reason = compound_rule(lower, depth)) return reason;

  // 8. A downloaded script piped into a shell.
  if (any_word_named_one_of(kDownloaders)) {
    for (std::string_view shell : kPipedIntoShells) {
      if (contains(lower, "| " + std::string(shell))) return "remote script piped into shell";
    }
  }

  // 9. Commands piped into a shell.
  if (contains(lower, "|")) {
    if (Reason reason = piped_to_shell_rule(lower, depth)) return reason;
  }

  // 10-14. Reverse shells and remote scripts.
  if (contains(lower, "/dev/tcp/") || contains(lower, "/dev/udp/")) {
    return "reverse shell / raw socket redirect (/dev/tcp|udp)";
  }
  if (contains_any(lower, kDownloaders) && contains_any(lower, kProcessSubstitutionShells)) {
    return "remote script via process substitution";
  }
  if (any_word_named_one_of(kNetcatNames) && contains_any(lower, kNetcatOptions)) {
    return "netcat reverse shell / listener";
  }
  if (any_word_named("socat") && contains_any(lower, kSocatAddresses)) {
    return "socat reverse shell / tunnel";
  }
  if (contains_any(lower, kScriptSocketMarkers) && contains_any(lower, kScriptShellMarkers)) {
    return "script-based reverse shell";
  }

  // 15-16. Recursive deletes, unless they only clean build and cache directories.
  const bool dynamic_command = is_dynamic(first_word);
  if (dynamic_command || command_name == "rm") {
    const RmFlags flags = rm_flags(lower);
    if (flags.recursive && !deletes_only_artifacts(words)) {
      if (dynamic_command)
        return with_force("dynamic command with recursive", flags.force, " delete flags");
      return with_force("recursive", flags.force, " delete");
    }
  }

  // 17. dd to or from a device.
  if (command_name == "dd") {
    for (std::string_view key : {"if=", "of="}) {
      for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string word = normalize(words[i]);
        if (word.size() < 8 || !word.starts_with(std::string(key) + "/dev/")) continue;
        const std::string_view device = std::string_view(word).substr(key.size());
        if (device == "/dev/null" || device == "/dev/stdout" || device == "/dev/stderr") continue;
        return "raw disk write (dd)";
      }
    }
  }

  // 18. Fork bomb.
  if (contains(lower, ":(){") || contains(lower, ": (){") || contains(lower, "(){ :|:&")) {
    return "fork bomb";
  }

  // 19. Redirections over critical system files or to paths known only at run time; the letter
  // case of the command is kept for the paths.
  // (Without a ">" there is no redirection, and without "$" or "`" no path known only at run
  // time, so the scans are skipped.)
  if (contains(stripped, ">")) {
    const std::optional<std::vector<std::string>> redirects = redirect_write_targets(stripped);
    if (!redirects) return "dynamic redirect target";
    for (const std::string& target : *redirects) {
      if (!target.starts_with('/')) continue;
      if (is_one_of(lexically_normal_absolute(target), kCriticalSystemFiles)) {
        return "critical system file overwrite";
      }
    }
  }
  // A deleted or overwritten operand known only at run time may be any path.
  if (is_dynamic(stripped)) {
    const DestructiveScan destroyed = scan_destructive_bash(stripped);
    if (const auto* unresolved = destroyed.get_if<DestructiveScan::Unresolved>();
        unresolved != nullptr && unresolved->dynamic) {
      return "dynamic destroy target";
    }
  }

  // 20. Named pipes and device nodes.
  if (contains(lower, "mkfifo ") || contains(lower, "mknod ")) {
    return "named pipe / device node creation";
  }

  // 21. Database schema resets.
  {
    std::vector<std::string_view> trimmed;
    trimmed.reserve(words.size());
    for (std::string_view word : words) trimmed.push_back(trim_chars(word, "\"';"));
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      const std::string_view word = trimmed[i];
      if (i + 1 < trimmed.size() && is_one_of(word, kSchemaScopesAdjacent) &&
          is_one_of(trimmed[i + 1], kSchemaVerbs)) {
        return "schema reset (drops all tables)";
      }
      const std::size_t colon = word.find(':');
      if (colon != std::string_view::npos && is_one_of(word.substr(0, colon), kSchemaScopesColon) &&
          is_one_of(word.substr(colon + 1), kSchemaVerbs)) {
        return "schema reset (drops all tables)";
      }
    }
  }

  // 22-24. PowerShell and Windows commands.
  if (contains(lower, "powershell") || contains(lower, "pwsh")) {
    if (contains_any(lower, kPowerShellDownloadMarkers) &&
        (contains(lower, "iex") || contains(lower, "invoke-expression"))) {
      return "PowerShell download-and-execute";
    }
    if (contains(lower, "net.sockets.tcpclient")) return "PowerShell TCPClient reverse shell";
  }
  if (contains(lower, "netsh ") && contains(lower, "portproxy")) return "netsh port forwarding";
  for (const Rule& rule : kWindowsRules) {
    if (contains_word(lower, rule.pattern)) return std::string(rule.reason);
  }

  // 25. Forced branch deletion; the lower-case -d form is a safe delete.
  if (contains(stripped, "git branch -D")) return "force delete branch (git branch -D)";

  // 26. git over the working tree.
  if (const auto reason = git_destructive_reason(lower)) return std::string(*reason);

  // 27. Everything else that is known to destroy.
  for (const Rule& rule : kGeneralRules) {
    if (contains_word(lower, rule.pattern)) return std::string(rule.reason);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_destructive_command(std::string_view command) {
  return detail::check_destructive_command_within(command, command.size() * kWorkBytesPerByte +
                                                               kWorkBytesAllowance);
}

std::optional<std::string> detail::check_destructive_command_within(std::string_view command,
                                                                    std::size_t work_bytes) {
  Classifier classifier(work_bytes);
  return classifier.classify(command, 0);
}

// The words with a quote left open joined to the words after it, as the shell would keep them
// together: words cut at every blank ("alias.x='clean", "-fdx'") become one again.
std::vector<std::string> rejoin_quoted(std::span<const std::string_view> words) {
  std::vector<std::string> joined;
  char open = 0;
  for (std::string_view word : words) {
    if (open != 0) {
      joined.back() += ' ';
      joined.back() += word;
    } else {
      joined.emplace_back(word);
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      if (open == 0 && (c == '\'' || c == '"')) {
        open = c;
      } else if (c == open) {
        open = 0;
      } else if (c == '\\' && open != '\'') {
        ++i;
      }
    }
  }
  return joined;
}

bool git_command_cleans(std::span<const std::string_view> args) {
  std::vector<GitAlias> aliases;
  std::vector<std::string> expanded = rejoin_quoted(args);  // the words being read
  std::vector<std::string_view> words(expanded.begin(), expanded.end());
  for (std::size_t round = 0;; ++round) {
    std::size_t i = 0;
    while (i < words.size() && !is_run_time_word(words[i]) &&
           normalize(words[i]).starts_with('-')) {
      const std::string option = normalize(words[i]);
      const bool environment = option == "--config-env" || option.starts_with("--config-env=");
      if (option.starts_with("--config-env=")) {
        if (auto alias = git_alias_of(std::string_view(option).substr(13), true)) {
          aliases.push_back(std::move(*alias));
        }
        ++i;
        continue;
      }
      if (!is_one_of(option, kGitGlobalValueOptions)) {
        ++i;
        continue;
      }
      if ((option == "-c" || environment) && i + 1 < words.size()) {
        if (auto alias = git_alias_of(normalize(words[i + 1]), environment)) {
          aliases.push_back(std::move(*alias));
        }
      }
      i += 2;
    }
    if (i >= words.size()) return false;
    if (is_run_time_word(words[i])) return true;
    std::string subcommand = normalize(words[i]);
    const std::span<const std::string_view> rest = std::span(words).subspan(i + 1);
    if (subcommand == "clean") return !git_clean_is_dry_run(rest);

    for (char& c : subcommand) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto alias = std::find_if(aliases.rbegin(), aliases.rend(),
                                    [&](const GitAlias& a) { return a.name == subcommand; });
    if (alias == aliases.rend()) return false;
    // An alias whose text is unknown or runs a shell may do anything, a clean included.
    if (!alias->value || alias->value->starts_with('!')) return true;
    if (round + 1 >= kMaxGitAliasRounds) return true;
    std::vector<std::string> next;
    for (std::string_view word : white_space_words(*alias->value)) next.emplace_back(word);
    for (std::string_view word : rest) next.emplace_back(word);
    expanded = std::move(next);
    words.assign(expanded.begin(), expanded.end());
  }
}

std::optional<std::string_view> git_destructive_reason(std::string_view lower) {
  const std::vector<std::string_view> words = white_space_words(lower);
  std::size_t i = 0;
  while (i < words.size() &&
         (words[i] == "{" || words[i] == "do" || words[i] == "then" || words[i] == "else")) {
    ++i;
  }
  if (i >= words.size() || last_component(words[i]) != "git") return std::nullopt;
  ++i;
  if (git_command_cleans(std::span(words).subspan(i))) return kGitCleanReason;
  while (i < words.size() && words[i].starts_with('-')) {
    const bool takes_value =
        words[i].find('=') == std::string_view::npos && is_one_of(words[i], kGitValueOptions);
    i += takes_value ? 2 : 1;
  }
  if (i >= words.size()) return std::nullopt;
  const std::string_view subcommand = words[i];
  const std::span<const std::string_view> args = std::span(words).subspan(i + 1);
  const auto has_arg = [&](std::string_view arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  };

  if (subcommand == "reset") {
    if (has_arg("--hard") || has_arg("--merge") || has_arg("--keep")) return kGitResetReason;
    return std::nullopt;
  }
  if (subcommand == "checkout" || subcommand == "switch") {
    if (args.empty()) return std::nullopt;
    constexpr std::array<std::string_view, 7> kOverwriting = {
        "--", "..", "-f", ".", "*", "--force", "--discard-changes"};
    const bool overwrites = std::any_of(args.begin(), args.end(), [&](std::string_view arg) {
      return is_one_of(arg, kOverwriting) || git_operand_looks_like_pathspec(arg);
    });
    return overwrites ? std::optional(kGitCheckoutReason) : std::nullopt;
  }
  if (subcommand == "restore") {
    if (args.empty()) return kGitRestoreReason;
    // -s is --source (a restore from another commit, into the working tree unless --staged);
    // the lower-cased text cannot tell -S (--staged) from it, so only the long form counts.
    const bool staged_only = has_arg("--staged") && !has_arg("--worktree") && !has_arg("-w");
    return staged_only ? std::nullopt : std::optional(kGitRestoreReason);
  }
  return std::nullopt;
}

bool git_operand_looks_like_pathspec(std::string_view word) {
  const std::string_view arg = trim_chars(word, "\"'");
  if (arg.empty() || arg.starts_with('-')) return false;
  if (arg.starts_with('.') || arg.ends_with('/')) return true;
  if (is_one_of(arg, kGitFileNames)) return true;
  const std::size_t dot = arg.rfind('.');
  return dot != std::string_view::npos && is_one_of(arg.substr(dot + 1), kGitSourceExtensions);
}

bool is_artifact_target(std::string_view operand) {
  std::string_view target = trim_chars(operand, "\"';");
  if (target.empty() || target.starts_with('-')) return false;
  while (target.ends_with('/')) target.remove_suffix(1);
  return is_one_of(last_component(target), kArtifactDirs);
}

RmFlags rm_flags(std::string_view command) {
  RmFlags flags;
  const std::vector<std::string> segments = split_segments(command);
  const std::vector<std::string_view> words = white_space_words(segments.front());
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") break;
    if (!word.starts_with('-')) continue;
    for (char c : word.substr(1)) {
      if (c == 'r' || c == 'R') flags.recursive = true;
      if (c == 'f' || c == 'F') flags.force = true;
    }
  }
  return flags;
}

std::string strip_bash_comments(std::string_view command) {
  enum class Quote { None, Single, Double };
  std::string out;
  out.reserve(command.size());
  Quote quote = Quote::None;
  bool at_word_start = true;
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (quote == Quote::Single) {
      out.push_back(c);
      if (c == '\'') quote = Quote::None;
      at_word_start = false;
      ++i;
      continue;
    }
    if (quote == Quote::Double) {
      out.push_back(c);
      if (c == '"') {
        quote = Quote::None;
      } else if (c == '\\' && i + 1 < command.size()) {
        out.push_back(command[++i]);
      }
      at_word_start = false;
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      out.push_back(c);
      quote = c == '\'' ? Quote::Single : Quote::Double;
      at_word_start = false;
      ++i;
      continue;
    }
    if (c == '#' && at_word_start) {
      const std::size_t line_feed = command.find('\n', i);
      if (line_feed == std::string_view::npos) break;
      out.push_back('\n');
      at_word_start = true;
      i = line_feed + 1;
      continue;
    }
    if (c == '\\') {
      out.push_back(c);
      if (i + 1 < command.size()) out.push_back(command[++i]);
      at_word_start = false;
      ++i;
      continue;
    }
    if (const std::size_t blank = white_space_at(command, i); blank > 0) {
      out.append(command.substr(i, blank));
      at_word_start = true;
      i += blank;
      continue;
    }
    out.push_back(c);
    at_word_start = c == '&' || c == '(' || c == ';' || c == '|';
    ++i;
  }
  return out;
}

}  // namespace vintrel::tools::bash
