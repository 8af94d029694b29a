#include "engine/capabilities/tools/bash/shell_analysis.h"

#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/bash/bash_syntax.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/word_match.h"

namespace vintrel::tools::bash {
namespace {

namespace fs = std::filesystem;

// Brace alternatives and glob matches looked at per word; a word with more is not known.
constexpr std::size_t kMaxExpansions = 64;
constexpr std::size_t kMaxGlobMatches = 4096;

constexpr std::array<std::string_view, 11> kShells = {
    "sh", "bash", "zsh", "dash", "ash", "ksh", "mksh", "fish", "csh", "tcsh", "busybox"};
constexpr std::array<std::string_view, 4> kAwks = {"awk", "gawk", "mawk", "nawk"};
constexpr std::array<std::string_view, 4> kCriticalFiles = {"/etc/passwd", "/etc/shadow",
                                                            "/etc/hosts", "/etc/sudoers"};

bool is_interpreter(std::string_view name) {
  if (name.starts_with("python")) return true;
  constexpr std::array<std::string_view, 7> kOthers = {"perl", "ruby", "node", "nodejs",
                                                       "php",  "lua",  "deno"};
  return is_one_of(name, kOthers);
}

// One word of a simple command after quote removal.
struct Word {
  std::string value;
  // The word as a glob pattern of what it may become: each part known only at run time is "*",
  // quoted and escaped wildcards are escaped.
  std::string shape;
  // The names of the plain parameter expansions in the word ($f, ${f}).
  std::vector<std::string> parameters;
  bool dynamic = false;  // holds an expansion or substitution other than $HOME
  bool glob = false;     // holds an unquoted *, ? or [
  bool brace = false;    // holds an unquoted { or }
  bool tilde = false;    // starts with an unquoted ~
};

void add_literal(char c, Word& word) {
  word.value.push_back(c);
  if (c == '*' || c == '?' || c == '[' || c == '\\') word.shape.push_back('\\');
  word.shape.push_back(c);
}

void add_unknown(Word& word) {
  word.dynamic = true;
  if (!word.shape.ends_with('*') || word.shape.ends_with("\\*")) word.shape.push_back('*');
}

struct Redirect {
  std::string op;
  Word target;
};

struct SimpleCommand {
  std::vector<Word> words;  // the command word first
  std::vector<Redirect> redirects;
  bool fed = false;  // its standard input is a pipe, a here-document or a file
};

std::string home_text() {
  const auto home = capabilities::pathnorm::home_dir_from_env();
  return home ? home->native() : std::string();
}

bool is_home_expansion(std::string_view text) {
  return text == "$HOME" || text == "${HOME}";
}

void add_expansion(std::string_view text, Word& word) {
  const std::string home = home_text();
  if (is_home_expansion(text) && !home.empty()) {
    for (char c : home) add_literal(c, word);
    return;
  }
  add_unknown(word);
  std::string_view name = text.substr(std::min<std::size_t>(1, text.size()));
  if (name.starts_with('{') && name.ends_with('}')) name = name.substr(1, name.size() - 2);
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9');
      })) {
    word.parameters.emplace_back(name);
  }
}

void add_unquoted(std::string_view text, Word& word, bool at_start) {
  if (at_start && text.starts_with('~')) word.tilde = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size()) add_literal(text[++i], word);
      continue;
    }
    if (c == '*' || c == '?' || c == '[') word.glob = true;
    if (c == '{' || c == '}') word.brace = true;
    word.value.push_back(c);
    word.shape.push_back(c);
  }
}

void add_double_quoted(std::string_view text, Word& word) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size() &&
        std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
      add_literal(text[++i], word);
      continue;
    }
    add_literal(c, word);
  }
}

void evaluate(const BashTree& tree, TSNode node, Word& word) {
  const std::string_view kind = ts_node_type(node);
  const std::string_view text = tree.text_of(node);
  if (kind == "word" || kind == "number") {
    add_unquoted(text, word, word.value.empty() && !word.dynamic);
  } else if (kind == "raw_string") {
    for (char c : text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view()) {
      add_literal(c, word);
    }
  } else if (kind == "string") {
    for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
      const TSNode child = ts_node_child(node, i);
      if (!ts_node_is_named(child)) continue;
      const std::string_view child_kind = ts_node_type(child);
      if (child_kind == "string_content") {
        add_double_quoted(tree.text_of(child), word);
      } else if (child_kind == "simple_expansion" || child_kind == "expansion") {
        add_expansion(tree.text_of(child), word);
      } else {
        add_unknown(word);
      }
    }
  } else if (kind == "simple_expansion" || kind == "expansion") {
    add_expansion(text, word);
  } else if (kind == "concatenation") {
    for (std::uint32_t i = 0; i < ts_node_child_count(node); ++i) {
      evaluate(tree, ts_node_child(node, i), word);
    }
  } else {
    // $'...' escapes, command and process substitutions, arithmetic: known at run time only.
    add_unknown(word);
  }
}

Word word_of(const BashTree& tree, TSNode node) {
  Word word;
  evaluate(tree, node, word);
  return word;
}

Word literal_word(std::string_view text) {
  Word word;
  add_unquoted(text, word, true);
  return word;
}

bool is_redirect_kind(std::string_view kind) {
  return kind == "file_redirect" || kind == "herestring_redirect" || kind == "heredoc_redirect";
}

// The operator of a file redirect: its first anonymous child that is not a descriptor.
std::string redirect_operator(const BashTree& tree, TSNode redirect) {
  for (std::uint32_t i = 0; i < ts_node_child_count(redirect); ++i) {
    const TSNode child = ts_node_child(redirect, i);
    if (!ts_node_is_named(child)) return std::string(tree.text_of(child));
  }
  return {};
}

void add_redirect(const BashTree& tree, TSNode node, SimpleCommand& command) {
  const std::string_view kind = ts_node_type(node);
  if (kind != "file_redirect") {
    command.fed = true;
    return;
  }
  const std::string op = redirect_operator(tree, node);
  if (op == "<" || op == "<&") command.fed = true;
  const TSNode destination = ts_node_child_by_field_name(node, "destination", 11);
  if (ts_node_is_null(destination)) return;
  command.redirects.push_back(Redirect{op, word_of(tree, destination)});
}

// The redirections of the statements around `node` (`cmd > out`, `{ ...; } < in`) and whether
// a pipe feeds it.
void add_enclosing(const BashTree& tree, TSNode node, SimpleCommand& command) {
  for (TSNode current = node;;) {
    const TSNode parent = ts_node_parent(current);
    if (ts_node_is_null(parent)) return;
    const std::string_view kind = ts_node_type(parent);
    if (kind == "pipeline") {
      if (!ts_node_eq(ts_node_named_child(parent, 0), current)) command.fed = true;
    } else if (kind == "redirected_statement") {
      for (std::uint32_t i = 0; i < ts_node_named_child_count(parent); ++i) {
        const TSNode child = ts_node_named_child(parent, i);
        if (is_redirect_kind(ts_node_type(child))) add_redirect(tree, child, command);
      }
    } else {
      return;
    }
    current = parent;
  }
}

SimpleCommand command_of(const BashTree& tree, TSNode node) {
  SimpleCommand command;
  for (std::uint32_t i = 0; i < ts_node_named_child_count(node); ++i) {
    const TSNode child = ts_node_named_child(node, i);
    const std::string_view kind = ts_node_type(child);
    if (kind == "variable_assignment") continue;
    if (is_redirect_kind(kind)) {
      add_redirect(tree, child, command);
    } else if (kind == "command_name") {
      if (ts_node_named_child_count(child) > 0) {
        command.words.push_back(word_of(tree, ts_node_named_child(child, 0)));
      }
    } else {
      command.words.push_back(word_of(tree, child));
    }
  }
  add_enclosing(tree, node, command);
  return command;
}

// Brace expansion of one word (alternatives "{a,b}" and nested ones); none when it has more
// than kMaxExpansions results. Sequences ("{1..9}") stay as written and count as patterns.
std::optional<std::vector<std::string>> expand_braces(const std::string& text) {
  std::vector<std::string> done;
  std::vector<std::string> pending{text};
  while (!pending.empty()) {
    std::string current = std::move(pending.back());
    pending.pop_back();
    std::size_t open = std::string::npos;
    std::size_t close = std::string::npos;
    std::vector<std::size_t> commas;
    for (std::size_t i = 0; i < current.size() && close == std::string::npos; ++i) {
      if (current[i] == '{') {
        open = i;
        commas.clear();
      } else if (current[i] == ',' && open != std::string::npos) {
        commas.push_back(i);
      } else if (current[i] == '}' && open != std::string::npos && !commas.empty()) {
        close = i;
      }
    }
    if (close == std::string::npos) {
      done.push_back(std::move(current));
    } else {
      const std::string before = current.substr(0, open);
      const std::string after = current.substr(close + 1);
      std::size_t start = open + 1;
      commas.push_back(close);
      for (std::size_t comma : commas) {
        pending.push_back(before + current.substr(start, comma - start) + after);
        start = comma + 1;
      }
    }
    if (done.size() + pending.size() > kMaxExpansions) return std::nullopt;
  }
  return done;
}

bool is_under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the empty name a trailing separator leaves
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The part of `word` after its first "=" (--file=PATH, if=PATH), as a word of its own.
Word after_equals(const Word& word) {
  Word rest = literal_word(word.value.substr(word.value.find('=') + 1));
  rest.dynamic = word.dynamic;
  rest.parameters = word.parameters;
  if (word.dynamic) {
    const std::size_t equals = word.shape.find('=');
    rest.shape = equals == std::string::npos ? "*" : word.shape.substr(equals + 1);
  }
  return rest;
}

// Programs that print, copy, pack or send the contents of the files they are given, so that a
// file named only at run time may be a credential file shown or carried away.
bool prints_contents(std::string_view name) {
  constexpr std::array<std::string_view, 62> kReaders = {
      "cat",     "tac",    "nl",     "head",   "tail",  "less",  "more",    "most",   "bat",
      "batcat",  "base64", "base32", "basenc", "xxd",   "od",    "hexdump", "hd",     "strings",
      "cut",     "sort",   "uniq",   "paste",  "join",  "fold",  "fmt",     "pr",     "column",
      "rev",     "iconv",  "diff",   "cmp",    "comm",  "sdiff", "cp",      "mv",     "ln",
      "install", "tar",    "zip",    "gzip",   "bzip2", "xz",    "zstd",    "7z",     "rsync",
      "scp",     "curl",   "dd",     "jq",     "yq",    "grep",  "egrep",   "fgrep",  "rg",
      "ag",      "ack",    "sed",    "awk",    "gawk",  "mawk",  "nawk",    "openssl"};
  return is_one_of(name, kReaders);
}

// Programs whose first operand is a pattern or a program text, unless an option gives it.
bool takes_program_first(std::string_view name) {
  constexpr std::array<std::string_view, 13> kNames = {"grep", "egrep", "fgrep", "rg",   "ag",
                                                       "ack",  "sed",   "awk",   "gawk", "mawk",
                                                       "nawk", "jq",    "yq"};
  return is_one_of(name, kNames);
}

bool has_program_option(std::span<const Word> words) {
  for (const Word& word : words.subspan(1)) {
    const std::string& value = word.value;
    if (value == "-e" || value == "-f" || value == "--regexp" || value == "--file" ||
        value == "--expression" || value.starts_with("--regexp=") || value.starts_with("--file=") ||
        value.starts_with("--expression=")) {
      return true;
    }
  }
  return false;
}

// Where the commands of the line run, relative to the call's working folder.
struct Folder {
  bool known = true;
  fs::path dir;  // absolute with a workspace; else relative to the working folder ("" = there)
};

enum class Use { Delete, Overwrite, Read };

class Analysis {
 public:
  Analysis(const SensitivePaths& sensitive, const std::optional<fs::path>& workspace,
           std::size_t depth)
      : sensitive_(sensitive), workspace_(workspace), depth_(depth) {
    if (workspace_) folder_.dir = *workspace_;
    home_ = home_text();
  }

  ShellAnalysis run(std::string_view command);

 private:
  void note(std::string reason, bool pinned) {
    if (!result_.reason) result_.reason = std::move(reason);
    result_.pinned = result_.pinned || pinned;
  }
  // A pinned result with its reason is final: later notes change neither, so checks that only
  // note (a glob over a large folder among them) can stop.
  bool settled() const { return result_.reason && result_.pinned; }

  void walk(const BashTree& tree);
  void simple(const SimpleCommand& command, const Folder& folder, bool operands_from_stdin);
  void nested_text(std::string_view text, bool literal);
  void shell_command(std::span<const Word> words, bool fed);
  void interpreter_command(std::string_view name, std::span<const Word> words, bool fed,
                           const Folder& folder);
  void find_command(std::span<const Word> words, const Folder& folder);
  void follow_cd(std::span<const Word> words);
  void check_reads(std::span<const Word> words, const Folder& folder);
  void check_recursive_reads(std::span<const Word> words, const Folder& folder);
  void check_loop(const BashTree& tree, TSNode loop);
  // `printed`: the command shows or copies what it reads, so a read path known only at run time
  // counts as possibly a credential file.
  void check_path(const Word& word, const Folder& folder, Use use, bool printed = false);
  bool may_reach_secret(const Word& word, const Folder& folder) const;
  void check_resolved(const fs::path& path, Use use, bool pattern, bool contents = false);
  void check_redirect(const BashTree& tree, TSNode redirect);
  std::optional<fs::path> resolve(const std::string& value, bool tilde, const Folder& folder);
  bool inside(const fs::path& lexical) const;
  // std::filesystem::weakly_canonical of `lexical`, none when it fails. A line names the same
  // folders again and again and each call reads every component from disk, so each form is
  // resolved once per analysis.
  const std::optional<fs::path>& real_path(const fs::path& lexical) const;

  const SensitivePaths& sensitive_;
  const std::optional<fs::path>& workspace_;
  std::size_t depth_;
  std::string home_;
  Folder folder_;
  bool unsteady_cd_ = false;
  // Variables of `for` loops whose every value is a word checked as a read where the loop stands.
  std::vector<std::string> loop_variables_;
  ShellAnalysis result_;
  mutable std::map<std::string, std::optional<fs::path>, std::less<>> real_paths_;
};

std::string joined_values(std::span<const Word> words) {
  std::string text;
  for (const Word& word : words) {
    if (!text.empty()) text.push_back(' ');
    text += word.value;
  }
  return text;
}

bool short_cluster_has(std::string_view value, char letter) {
  return value.size() > 1 && value[0] == '-' && value[1] != '-' &&
         value.find(letter, 1) != std::string_view::npos;
}

ShellAnalysis Analysis::run(std::string_view command) {
  if (depth_ > kMaxNestingDepth) return {std::string(kNestingTooDeepReason), true};
  if (auto reason = check_destructive_command(command)) note(std::move(*reason), false);
  const std::optional<BashTree> tree = parse_bash(command);
  if (!tree) {
    note(std::string(kUnparsedReason), true);
    return result_;
  }
  if (ts_node_has_error(tree->root())) note(std::string(kUnparsedReason), true);
  walk(*tree);
  return result_;
}

// Pre-order over the tree: commands are met in the order they are written, so each sees the
// folder the `cd` commands before it chose.
void Analysis::walk(const BashTree& tree) {
  std::vector<TSNode> commands;
  visit_preorder(tree.root(), [&](TSNode node) {
    const std::string_view kind = ts_node_type(node);
    if (kind == "command" || kind == "file_redirect" || kind == "for_statement") {
      commands.push_back(node);
    }
    return true;
  });

  for (TSNode node : commands) {
    const std::string_view kind = ts_node_type(node);
    if (kind == "file_redirect") {
      check_redirect(tree, node);
      continue;
    }
    if (kind == "for_statement") {
      check_loop(tree, node);
      continue;
    }
    const SimpleCommand command = command_of(tree, node);
    if (command.words.empty()) continue;
    const std::string_view name = bare_command_word(command.words[0].value);
    if (name == "cd" || name == "pushd" || name == "popd") {
      // A cd inside a loop or a function body runs an unknown number of times, or later than
      // written: no relative path of the line can be known then.
      for (TSNode up = ts_node_parent(node); !ts_node_is_null(up); up = ts_node_parent(up)) {
        const std::string_view kind = ts_node_type(up);
        if (kind == "for_statement" || kind == "c_style_for_statement" ||
            kind == "while_statement" || kind == "function_definition") {
          unsteady_cd_ = true;
        }
      }
    }
    simple(command, folder_, false);
  }
}

// Every redirection, wherever it stands (on a command, a group, a loop), in the folder of the
// commands written before it.
void Analysis::check_redirect(const BashTree& tree, TSNode redirect) {
  const std::string op = redirect_operator(tree, redirect);
  const TSNode destination = ts_node_child_by_field_name(redirect, "destination", 11);
  if (ts_node_is_null(destination)) return;
  const Word target = word_of(tree, destination);
  // >&2, <&0 and >&- duplicate or close descriptors.
  const bool duplication = op == ">&" || op == "<&";
  if (duplication && !target.dynamic &&
      (target.value == "-" || std::all_of(target.value.begin(), target.value.end(),
                                          [](char c) { return c >= '0' && c <= '9'; }))) {
    return;
  }
  if (op.find('>') != std::string::npos) {
    check_path(target, folder_, Use::Overwrite);
  } else {
    check_path(target, folder_, Use::Read, /*printed=*/true);
  }
}

// Whether the line may give `name` a value other than the values of `loop`: an assignment
// (name=...), or the name as a word of its own (read name, declare name, another loop).
bool set_elsewhere(const BashTree& tree, std::string_view name, TSNode loop) {
  const std::string_view text = tree.text();
  const TSNode own = ts_node_child_by_field_name(loop, "variable", 8);
  const std::size_t own_start = ts_node_is_null(own) ? text.size() : ts_node_start_byte(own);
  const auto identifier = [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  const auto separator = [](char c) {
    return std::string_view(" \t\n;&|(").find(c) != std::string_view::npos;
  };
  for (std::size_t at = text.find(name); at != std::string_view::npos;
       at = text.find(name, at + 1)) {
    if (at == own_start) continue;
    const std::size_t end = at + name.size();
    if (at > 0 && !separator(text[at - 1])) continue;
    if (end < text.size() && identifier(text[end])) continue;
    return true;
  }
  return false;
}

// The values of a `for` loop are read where the loop stands (a pattern is expanded there); its
// variable then stands for words already checked, unless a value is known only at run time.
void Analysis::check_loop(const BashTree& tree, TSNode loop) {
  std::optional<std::string> variable;
  bool known = true;
  bool listed = false;
  for (std::uint32_t i = 0; i < ts_node_child_count(loop); ++i) {
    const char* field = ts_node_field_name_for_child(loop, i);
    if (field == nullptr) continue;
    const TSNode child = ts_node_child(loop, i);
    if (std::string_view(field) == "variable") {
      variable = std::string(tree.text_of(child));
    } else if (std::string_view(field) == "value") {
      listed = true;
      const Word value = word_of(tree, child);
      known = known && !value.dynamic;
      check_path(value, folder_, Use::Read);
    }
  }
  // Without "in" the loop runs over the positional parameters, which nothing here knows.
  if (variable && listed && known && !set_elsewhere(tree, *variable, loop)) {
    loop_variables_.push_back(*variable);
  }
}

void Analysis::follow_cd(std::span<const Word> words) {
  const std::string_view name = bare_command_word(words[0].value);
  std::vector<const Word*> operands;
  for (const Word& word : words.subspan(1)) {
    if (!is_option(word.value) || word.dynamic) operands.push_back(&word);
  }
  if (name == "popd" || unsteady_cd_ || operands.size() > 1) {
    folder_.known = false;
    return;
  }
  if (operands.empty()) {
    if (home_.empty()) {
      folder_.known = false;
    } else {
      folder_.dir = home_;
    }
    return;
  }
  const Word& target = *operands[0];
  if (target.dynamic || target.glob || target.value == "-" || !folder_.known) {
    folder_.known = false;
    return;
  }
  const auto resolved = resolve(target.value, target.tilde, folder_);
  if (!resolved) {
    folder_.known = false;
    return;
  }
  folder_.dir = *resolved;
}

std::optional<fs::path> Analysis::resolve(const std::string& value, bool tilde,
                                          const Folder& folder) {
  fs::path path;
  if (tilde && (value == "~" || value.starts_with("~/"))) {
    if (home_.empty()) return std::nullopt;
    path = fs::path(home_) / value.substr(std::min<std::size_t>(value.size(), 2));
  } else if (tilde) {
    return std::nullopt;  // ~user
  } else {
    path = value;
  }
  if (path.is_relative()) {
    if (!folder.known || unsteady_cd_) return std::nullopt;
    path = folder.dir / path;
  }
  path = path.lexically_normal();
  // "~/" and "dir/" name the folder itself.
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

bool Analysis::inside(const fs::path& lexical) const {
  if (!workspace_) return lexical.is_relative() && !lexical.empty() && *lexical.begin() != "..";
  if (!is_under(lexical, *workspace_)) return false;
  const std::optional<fs::path>& real = real_path(lexical);
  return !real || is_under(*real, *workspace_);
}

const std::optional<fs::path>& Analysis::real_path(const fs::path& lexical) const {
  if (const auto known = real_paths_.find(lexical.native()); known != real_paths_.end()) {
    return known->second;
  }
  std::error_code error;
  fs::path real = fs::weakly_canonical(lexical, error);
  std::optional<fs::path> found;
  if (!error) found = std::move(real);
  return real_paths_.emplace(lexical.native(), std::move(found)).first->second;
}

void Analysis::check_resolved(const fs::path& path, Use use, bool pattern, bool contents) {
  if (settled()) return;
  const std::string text = path.native();
  fs::path real = path;
  if (path.is_absolute()) {
    if (const std::optional<fs::path>& canonical = real_path(path)) real = *canonical;
  }
  const auto flag = [&](std::string_view prefix) {
    note(std::string(prefix) + text, true);
  };

  if (use != Use::Read) {
    if (is_one_of(std::string_view(real.native()), kCriticalFiles) ||
        is_one_of(std::string_view(text), kCriticalFiles)) {
      return flag(kCriticalTargetPrefix);
    }
    const bool root = real == "/" || path == "/";
    const bool home = !home_.empty() && (real == fs::path(home_) || path == fs::path(home_));
    const bool whole_workspace =
        workspace_ && use == Use::Delete && !contents && (real == *workspace_);
    if (root || home || whole_workspace) return flag(kCatastrophicTargetPrefix);
    if (sensitive_.path_is_sensitive(path) || sensitive_.path_is_sensitive(real) ||
        sensitive_.path_holds_secrets(path) || sensitive_.path_holds_secrets(real)) {
      return flag(kSensitiveTargetPrefix);
    }
    if (!inside(path)) {
      // An overwrite outside the workspace matters for a file that is there; a new file is left
      // alone. A deletion, a pattern or a path whose state cannot be read always counts.
      struct stat info {};
      const bool present = ::lstat(text.c_str(), &info) == 0 || errno != ENOENT;
      if (use == Use::Delete || pattern || present || path.is_relative()) {
        return flag(kOutsideTargetPrefix);
      }
    }
    return;
  }
  if (sensitive_.path_holds_secrets(path) || sensitive_.path_holds_secrets(real)) {
    flag(kCredentialReadPrefix);
  }
}

// Whether a read path with parts known only at run time may name a secret file: its shape, made
// absolute, could match one of the typical secret files. A word that is nothing but a loop
// variable stands for the loop's values, which were checked themselves.
bool Analysis::may_reach_secret(const Word& word, const Folder& folder) const {
  if (word.value.empty() && word.parameters.size() == 1 &&
      std::find(loop_variables_.begin(), loop_variables_.end(), word.parameters.front()) !=
          loop_variables_.end()) {
    return false;
  }
  std::string shape = word.shape;
  if (word.tilde && (shape == "~" || shape.starts_with("~/"))) {
    shape = home_.empty() ? "*" + shape.substr(1) : home_ + shape.substr(1);
  }
  // An unknown part may climb anywhere: only what follows the last ".." is known.
  for (std::size_t at = shape.rfind(".."); at != std::string::npos;
       at = at == 0 ? std::string::npos : shape.rfind("..", at - 1)) {
    const bool starts = at == 0 || shape[at - 1] == '/';
    const bool ends = at + 2 == shape.size() || shape[at + 2] == '/';
    if (starts && ends) {
      shape = "*" + shape.substr(at + 2);
      break;
    }
  }
  if (!shape.starts_with('/') && !shape.starts_with('*')) {
    shape = (folder.known && !unsteady_cd_ && fs::path(folder.dir).is_absolute()
                 ? folder.dir.native() + "/"
                 : std::string("*/")) +
            shape;
  }
  for (const fs::path& secret : sensitive_.secret_file_examples()) {
    if (::fnmatch(shape.c_str(), secret.c_str(), 0) == 0) return true;
  }
  return false;
}

void Analysis::check_path(const Word& word, const Folder& folder, Use use, bool printed) {
  if (settled() || (word.value.empty() && !word.dynamic)) return;
  if (use != Use::Read &&
      (word.value == "/dev/null" || word.value == "/dev/stdout" || word.value == "/dev/stderr" ||
       word.value.starts_with('&') || word.value == "-")) {
    return;
  }
  if (word.dynamic) {
    // What is known of a read path still tells a credential file (/proc/$PPID/environ).
    if (use != Use::Read) {
      note(std::string(kUnknownTargetReason), true);
    } else if (sensitive_.references(word.value)) {
      note(std::string(kCredentialReadPrefix) + word.value, true);
    } else if (printed && may_reach_secret(word, folder)) {
      note(std::string(kUnknownReadPrefix) + word.shape, true);
    }
    return;
  }
  std::vector<std::string> values{word.value};
  if (word.brace) {
    auto expanded = expand_braces(word.value);
    if (!expanded) {
      if (use != Use::Read) note(std::string(kUnknownTargetReason), true);
      return;
    }
    values = std::move(*expanded);
  }
  for (const std::string& value : values) {
    const bool pattern = word.glob || value.find("..}") != std::string::npos ||
                         value.find_first_of("{}") != std::string::npos;
    const auto path = resolve(value, word.tilde, folder);
    if (!path) {
      if (use != Use::Read) {
        note(std::string(kUnknownTargetReason), true);
      } else if (sensitive_.references(value)) {
        note(std::string(kCredentialReadPrefix) + value, true);
      } else if (Word seen = literal_word(value); printed && may_reach_secret(seen, folder)) {
        // In a folder the line chose at run time, a bare name may be a credential file.
        note(std::string(kUnknownReadPrefix) + value, true);
      }
      continue;
    }
    if (!pattern) {
      check_resolved(*path, use, false);
      continue;
    }
    // The folder the pattern is fixed to counts, and so does every match there is now.
    const std::string text = path->native();
    const std::size_t wild = text.find_first_of("*?[{");
    const std::size_t slash = text.rfind('/', wild);
    const fs::path fixed =
        slash == std::string::npos ? fs::path() : fs::path(text.substr(0, slash));
    check_resolved(fixed.empty() ? fs::path(".") : fixed, use, true, /*contents=*/true);
    check_resolved(*path, use, true);
    if (use == Use::Read) {
      for (const fs::path& secret : sensitive_.secret_file_examples()) {
        if (::fnmatch(text.c_str(), secret.c_str(), 0) == 0) {
          note(std::string(kCredentialReadPrefix) + text, true);
          break;
        }
      }
    }
    glob_t matches{};
    if (!settled() && path->is_absolute() &&
        ::glob(text.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
      if (matches.gl_pathc > kMaxGlobMatches) {
        note(std::string(kUnknownTargetReason), true);
      } else {
        for (std::size_t i = 0; i < matches.gl_pathc && !settled(); ++i) {
          check_resolved(fs::path(matches.gl_pathv[i]), use, false);
        }
      }
    }
    ::globfree(&matches);
  }
}

// The word that grep, sed, awk and the like take as their program or pattern, when the command
// line gives it as the first operand (no -e or -f option names it); null otherwise.
const Word* program_word(std::string_view name, std::span<const Word> words) {
  if (!takes_program_first(name) || has_program_option(words)) return nullptr;
  for (const Word& word : words.subspan(1)) {
    if (!is_option(word.value)) return &word;
  }
  return nullptr;
}

void Analysis::check_reads(std::span<const Word> words, const Folder& folder) {
  const std::string name(bare_command_word(words[0].value));
  const bool contents = prints_contents(name);
  // The program or pattern of grep, sed, awk and the like is no file.
  const Word* program = program_word(name, words);
  // Relative names after an option that changes folder (tar -C ~ .ssh, git -C dir) are read there
  // as well.
  std::vector<Folder> folders{folder};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    std::optional<Word> dir;
    if ((value == "-C" || value == "--directory") && i + 1 < words.size()) {
      dir = words[i + 1];
    } else if (value.starts_with("--directory=")) {
      dir = literal_word(value.substr(12));
    }
    if (!dir) continue;
    if (dir->dynamic) continue;
    if (const auto resolved = resolve(dir->value, dir->tilde, folder)) {
      folders.push_back(Folder{true, *resolved});
    }
  }
  for (const Word& word : words.subspan(1)) {
    std::string_view value = word.value;
    // --file=~/.netrc, if=/proc/1/environ: the part after "=" is a path as well.
    Word candidate = word;
    if (const std::size_t equals = value.find('='); equals != std::string_view::npos) {
      candidate = after_equals(word);
      for (const Folder& base : folders) check_path(candidate, base, Use::Read);
    }
    if (is_option(value)) continue;
    for (const Folder& base : folders) {
      check_path(word, base, Use::Read, contents && &word != program);
    }
  }
}

// A command that reads whole folders (grep -r, rg, cp -r, tar, ...) reads every file below its
// folder operands: one that holds a typical secret file is a read of that file.
void Analysis::check_recursive_reads(std::span<const Word> words, const Folder& folder) {
  const std::string name(bare_command_word(words[0].value));
  const auto given = [&](std::initializer_list<std::string_view> longs, std::string_view letters) {
    for (const Word& word : words.subspan(1)) {
      const std::string& value = word.value;
      for (std::string_view option : longs) {
        if (value == option || (value.starts_with(option) && value[option.size()] == '=')) {
          return true;
        }
      }
      for (char letter : letters) {
        if (short_cluster_has(value, letter)) return true;
      }
    }
    return false;
  };
  constexpr std::array<std::string_view, 3> kSearchers = {"rg", "ag", "ack"};
  bool recursive = false;
  bool destination_last = false;
  if (is_one_of(std::string_view(name), kSearchers) || name == "tar") {
    recursive = true;
  } else if (name == "grep" || name == "egrep" || name == "fgrep") {
    recursive = given({"--recursive", "--dereference-recursive"}, "rR");
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i].value == "-d" && words[i + 1].value == "recurse") recursive = true;
    }
    recursive = recursive || given({"--directories=recurse"}, "");
  } else if (name == "cp" || name == "scp" || name == "rsync") {
    recursive = given({"--recursive", "--archive"}, "rRa");
    destination_last = true;
  } else if (name == "zip" || name == "diff") {
    recursive = given({"--recurse-paths", "--recursive"}, "r");
  }
  if (!recursive) return;

  const Word* program = program_word(name, words);
  std::vector<const Word*> folders;
  for (const Word& word : words.subspan(1)) {
    if (!is_option(word.value) && &word != program) folders.push_back(&word);
  }
  if (destination_last && folders.size() >= 2) folders.pop_back();
  const Word here = literal_word(".");
  if (folders.empty() && program != nullptr) folders.push_back(&here);

  const std::vector<fs::path> secrets = sensitive_.secret_file_examples();
  for (const Word* word : folders) {
    if (word->dynamic || word->glob || word->brace) continue;  // judged as reads of their own
    const auto path = resolve(word->value, word->tilde, folder);
    if (!path) continue;
    std::vector<fs::path> forms{*path};
    if (path->is_absolute()) {
      const std::optional<fs::path>& real = real_path(*path);
      if (real && *real != *path) forms.push_back(*real);
    }
    for (const fs::path& form : forms) {
      const auto holds = [&](const fs::path& secret) {
        return form.is_absolute() && is_under(secret, form) && secret != form;
      };
      if (std::any_of(secrets.begin(), secrets.end(), holds)) {
        note(std::string(kCredentialReadPrefix) + form.native(), true);
        return;
      }
    }
  }
}

void Analysis::nested_text(std::string_view text, bool literal) {
  if (!literal) {
    result_.pinned = true;
    return;
  }
  Analysis inner(sensitive_, workspace_, depth_ + 1);
  inner.folder_ = folder_;
  inner.unsteady_cd_ = unsteady_cd_;
  const ShellAnalysis seen = inner.run(text);
  if (seen.reason) note(*seen.reason, seen.pinned);
  result_.pinned = result_.pinned || seen.pinned;
}

void Analysis::shell_command(std::span<const Word> words, bool fed) {
  // Options come first; -o and +o take a value, --rcfile and --init-file a file.
  bool script_option = false;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    if (value == "--") {
      ++i;
      break;
    }
    if (value == "-o" || value == "+o" || value == "--rcfile" || value == "--init-file" ||
        value == "-O" || value == "+O") {
      ++i;
      continue;
    }
    if (value == "--command" || short_cluster_has(value, 'c')) {
      script_option = true;
      continue;
    }
    if (value == "-" || value == "-s") {
      fed = true;
      continue;
    }
    if (!is_option(value) && !value.starts_with('+')) break;
  }
  if (script_option) {
    note(std::string(kShellScriptReason), false);
    if (i < words.size()) {
      nested_text(words[i].value, !words[i].dynamic);
    } else {
      result_.pinned = true;
    }
    return;
  }
  if (i >= words.size() && fed) note(std::string(kPipedIntoShellReason), true);
  if (i < words.size() && words[i].dynamic) note(std::string(kSourcedTextReason), true);
}

void Analysis::interpreter_command(std::string_view name, std::span<const Word> words, bool fed,
                                   const Folder& folder) {
  const char script_letter = name.starts_with("python") ? 'c' : name == "php" ? 'r' : 'e';
  bool one_liner = false;
  bool in_place = false;
  std::size_t script_files = 0;
  std::vector<const Word*> operands;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    if (value == "--eval" || value == "--print" || value == "--command" ||
        short_cluster_has(value, script_letter) ||
        ((name == "node" || name == "nodejs") && short_cluster_has(value, 'p'))) {
      one_liner = true;
      ++i;  // the script itself
      continue;
    }
    if (name == "perl" && short_cluster_has(value, 'i')) in_place = true;
    if (is_option(value)) continue;
    if (value == "-") {
      fed = true;
      continue;
    }
    ++script_files;
    operands.push_back(&words[i]);
  }
  if (one_liner) note(std::string(kOneLinerReason) + " (" + std::string(name) + ")", true);
  if (in_place) {
    for (const Word* file : operands) check_path(*file, folder, Use::Overwrite);
  }
  if (!one_liner && script_files == 0 && fed) note(std::string(kPipedIntoShellReason), true);
}

void Analysis::find_command(std::span<const Word> words, const Folder& folder) {
  std::vector<const Word*> roots;
  std::size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    if (value.starts_with('-') || value == "(" || value == "!") break;
    roots.push_back(&words[i]);
  }
  const Word here = literal_word(".");
  if (roots.empty()) roots.push_back(&here);
  // What find deletes or hands on lies below its roots.
  std::vector<Word> below;
  below.reserve(roots.size());
  for (const Word* root : roots) {
    Word contents = *root;
    contents.value += "/*";
    contents.shape += "/*";
    contents.glob = true;
    below.push_back(std::move(contents));
  }
  for (; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    if (value == "-delete") {
      note("find -delete", false);
      for (const Word& contents : below) check_path(contents, folder, Use::Delete);
      continue;
    }
    if (value != "-exec" && value != "-execdir" && value != "-ok" && value != "-okdir") continue;
    // The program run for each file, with "{}" standing for the files under the roots.
    SimpleCommand inner;
    for (++i; i < words.size() && words[i].value != ";" && words[i].value != "+"; ++i) {
      if (words[i].value == "{}") {
        inner.words.insert(inner.words.end(), below.begin(), below.end());
      } else {
        inner.words.push_back(words[i]);
      }
    }
    if (inner.words.empty()) continue;
    simple(inner, folder, false);
  }
}

bool is_destroyer(std::string_view name) {
  constexpr std::array<std::string_view, 14> kDestroyers = {
      "rm",      "rmdir", "unlink", "shred", "truncate", "mv",    "cp",
      "install", "ln",    "dd",     "tee",   "sed",      "rsync", "perl"};
  return is_one_of(name, kDestroyers);
}

void Analysis::simple(const SimpleCommand& command, const Folder& folder,
                      bool operands_from_stdin) {
  const std::span<const Word> all = command.words;
  if (all.empty()) return;
  if (all[0].dynamic || all[0].glob || all[0].value.empty()) {
    note(std::string(kDynamicCommandWordReason), true);
    return;
  }

  // The command behind wrappers (sudo, env, timeout, exec, ...).
  std::vector<std::string_view> values;
  values.reserve(all.size());
  for (const Word& word : all) values.emplace_back(word.value);
  std::size_t start = 0;
  while (start < values.size() && is_wrapper_command(bare_command_word(values[start]))) {
    const std::size_t next = wrapped_command_index(values, start);
    if (next == start) break;
    start = next;
  }
  if (start >= all.size()) return;
  const std::span<const Word> words = all.subspan(start);
  if (words[0].dynamic || words[0].glob) {
    note(std::string(kDynamicCommandWordReason), true);
    return;
  }
  if (depth_ <= kMaxNestingDepth) {
    if (auto reason = check_destructive_command(joined_values(all)))
      note(std::move(*reason), false);
  }

  const std::string name(bare_command_word(words[0].value));
  if (name == "cd" || name == "pushd" || name == "popd") {
    if (&folder == &folder_) follow_cd(words);
    return;
  }
  if (operands_from_stdin && prints_contents(name)) {
    note(std::string(kUnknownReadPrefix) + "(standard input)", true);
  }
  check_recursive_reads(words, folder);
  // Reads are looked at last, so that a path the command destroys is reported as destroyed.
  struct ReadsLast {
    Analysis& analysis;
    std::span<const Word> words;
    const Folder& folder;
    ~ReadsLast() { analysis.check_reads(words, folder); }
  } reads_last{*this, words, folder};

  if (name == "eval") {
    note(std::string(kEvalReason), false);
    bool literal = true;
    for (const Word& word : words.subspan(1)) literal = literal && !word.dynamic;
    nested_text(joined_values(words.subspan(1)), literal);
    return;
  }
  if (name == "source" || name == ".") {
    if (words.size() < 2 || words[1].dynamic || words[1].value.starts_with("/dev/") ||
        words[1].value.starts_with("/proc/")) {
      note(std::string(kSourcedTextReason), true);
    }
    return;
  }
  if (is_one_of(std::string_view(name), kShells)) return shell_command(words, command.fed);
  if (is_interpreter(name)) return interpreter_command(name, words, command.fed, folder);
  if (is_one_of(std::string_view(name), kAwks)) {
    for (const Word& word : words.subspan(1)) {
      if (word.value.find("system") != std::string::npos ||
          word.value.find('|') != std::string::npos || word.value.find('>') != std::string::npos ||
          word.value == "inplace") {
        note(std::string(kAwkCommandReason), true);
        break;
      }
    }
    return;
  }
  if (name == "find") return find_command(words, folder);
  if (name == "xargs" || name == "parallel") {
    std::size_t i = 1;
    constexpr std::string_view kValueOptions = "IdnPLsaE";
    for (; i < words.size() && is_option(words[i].value); ++i) {
      const std::string& value = words[i].value;
      if (value.size() == 2 && kValueOptions.find(value[1]) != std::string_view::npos) ++i;
    }
    if (i >= words.size()) return;
    SimpleCommand inner;
    inner.words.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    simple(inner, folder, true);
    return;
  }
  if (name == "git") {
    // The words as git gets them; a word known only at run time keeps a mark of that.
    std::vector<std::string> texts;
    for (const Word& word : words.subspan(1))
      texts.push_back(word.dynamic ? word.value + "$" : word.value);
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    if (git_command_cleans(args)) note(std::string(kGitCleanReason), false);
    return;
  }
  if (!is_destroyer(name)) return;

  // The operands, with option values taken out where the option is known to take one.
  std::vector<const Word*> operands;
  std::optional<Word> target_directory;
  bool options_ended = false;
  bool force = false;
  bool in_place = false;
  bool deletes = false;
  std::optional<std::size_t> sed_script;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& value = words[i].value;
    if (!options_ended && value == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && is_option(value)) {
      if (value == "-t" || value == "--target-directory") {
        if (i + 1 < words.size()) target_directory = words[++i];
      } else if (value.starts_with("--target-directory=")) {
        target_directory = literal_word(value.substr(19));
      } else if (name != "sed" && value.starts_with("-t") && value.size() > 2) {
        target_directory = literal_word(value.substr(2));
      } else if (name == "truncate" &&
                 (value == "-s" || value == "-r" || value == "--size" || value == "--reference")) {
        ++i;
      } else if (name == "sed" &&
                 (value == "-e" || value == "-f" || value == "--expression" || value == "--file")) {
        sed_script = i;
        ++i;
      }
      if (value == "--force" || short_cluster_has(value, 'f')) force = true;
      if (value.starts_with("--in-place") || (name == "sed" && short_cluster_has(value, 'i')) ||
          (name == "perl" && short_cluster_has(value, 'i'))) {
        in_place = true;
      }
      if (value.starts_with("--delete") || value.starts_with("--remove-source-files"))
        deletes = true;
      if (name == "sed" && (value.starts_with("-e") || value.starts_with("--expression="))) {
        sed_script = i;
      }
      continue;
    }
    operands.push_back(&words[i]);
  }

  if (operands_from_stdin) {
    note(std::string(kXargsReason), true);
    return;
  }
  const auto each = [&](std::span<const Word* const> list, Use use) {
    for (const Word* word : list) check_path(*word, folder, use);
  };
  const auto destination = [&]() -> std::vector<const Word*> {
    if (target_directory) return {&*target_directory};
    if (operands.size() >= 2) return {operands.back()};
    return {};
  };
  if (name == "rm" || name == "rmdir" || name == "unlink" || name == "shred" ||
      name == "truncate") {
    if (name == "shred") note(std::string(kShredReason), false);
    each(operands, Use::Delete);
  } else if (name == "mv") {
    each(operands, Use::Delete);
    if (target_directory) check_path(*target_directory, folder, Use::Overwrite);
  } else if (name == "cp" || name == "install" || (name == "ln" && force)) {
    each(destination(), Use::Overwrite);
  } else if (name == "dd") {
    for (const Word* word : operands) {
      if (word->value.starts_with("of=")) {
        check_path(after_equals(*word), folder, Use::Overwrite);
      }
    }
  } else if (name == "tee") {
    each(operands, Use::Overwrite);
  } else if (name == "sed" && in_place) {
    // Without -e or -f the first operand is the script.
    std::span<const Word* const> files = operands;
    if (!sed_script && !files.empty()) files = files.subspan(1);
    each(files, Use::Overwrite);
  } else if (name == "perl" && in_place) {
    each(operands, Use::Overwrite);
  } else if (name == "rsync") {
    if (deletes) note(std::string(kRsyncDeleteReason), false);
    each(destination(), deletes ? Use::Delete : Use::Overwrite);
  }
}

}  // namespace

ShellAnalysis analyse_shell_command(std::string_view command, const SensitivePaths& sensitive,
                                    const std::optional<std::filesystem::path>& workspace) {
  Analysis analysis(sensitive, workspace, 0);
  return analysis.run(command);
}

}  // namespace vintrel::tools::bash
