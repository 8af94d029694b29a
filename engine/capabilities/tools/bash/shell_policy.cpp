/*
 * Judges a command from its text: whether it only reads, whether it needs approval, and how widely
 * a grant for it may reach. The read-only question walks the syntax tree here and accepts only
 * listed node kinds and programs, so a construct nobody listed is refused. The approval and grant
 * questions go to `analyse_shell_command`, of which one function uses `reason` and the others
 * `pinned`. No result is kept between calls, so each question analyses the command again against
 * the file system of that moment.
 */
#include "engine/capabilities/tools/bash/shell_policy.h"

#include <algorithm>
#include <optional>

#include "engine/capabilities/tools/bash/bash_syntax.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/bash/shell_analysis.h"
#include "engine/capabilities/tools/bash/word_match.h"
#include "engine/capabilities/tools/bash/workspace_gate.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools::bash {
namespace {

constexpr std::string_view kNullDevice = "/dev/null";
constexpr std::string_view kAllowAllGroup = "bash";

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// Calls `visit` with each child of `node` in order until it returns false; false when it did.
// A cursor steps from child to child in constant time, where indexed access would not.
template <class Visit>
bool all_children(TSNode node, Visit visit) {
  // The cursor owns memory, so the loop leaves by `break` and not by `return`, which would skip
  // the delete below. A node without children gives true.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  bool all = true;
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      if (!visit(ts_tree_cursor_current_node(&cursor))) {
        all = false;
        break;
      }
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return all;
}

std::optional<TSNode> first_child_of_kind(TSNode node, std::string_view kind) {
  std::optional<TSNode> found;
  all_children(node, [&](TSNode child) {
    if (kind != ts_node_type(child)) return true;
    found = child;
    return false;
  });
  return found;
}

// The name is compared as written, without quote removal, so a quoted name does not match its
// plain list entry. A command node without a name, or with an unlisted one, is refused.
bool command_is_read_only(const BashTree& tree, TSNode command) {
  const auto name = first_child_of_kind(command, "command_name");
  if (!name) return false;
  const std::string_view program = tree.text_of(*name);
  if (!listed(kReadOnlyCommands, program)) return false;
  if (program != "find") return true;
  // A listed `find` can still delete files or run programs through its options, so its whole text
  // is searched for them.
  const std::string_view text = tree.text_of(command);
  return std::none_of(std::begin(kUnsafeFindOptions), std::end(kUnsafeFindOptions),
                      [&](std::string_view option) { return contains(text, option); });
}

// Input redirections pass; output may only go to /dev/null, and a descriptor number only stands
// as the target of a duplication such as 2>&1.
bool redirect_is_harmless(const BashTree& tree, TSNode redirect) {
  const std::string_view text = tree.text_of(redirect);
  // `<>` also opens for writing and `<&` duplicates a descriptor, so both go on to the checks of
  // the target below.
  if (contains(text, "<") && !contains(text, ">") && !contains(text, "&")) return true;
  const bool duplication = contains(text, ">&") || contains(text, "<&");
  return all_children(redirect, [&](TSNode child) {
    const std::string_view kind = ts_node_type(child);
    if (kind == "word" || kind == "string" || kind == "raw_string" || kind == "concatenation") {
      // The text still carries its quotes: `> /dev/null` passes, `> "/dev/null"` is refused.
      return tree.text_of(child) == kNullDevice;
    }
    // `2>&1` passes because its 1 is a descriptor, while in `> 1` the number names a file to
    // write.
    return kind != "number" || duplication;
  });
}

bool node_is_harmless(const BashTree& tree, TSNode node) {
  const std::string_view kind = ts_node_type(node);
  // Unnamed nodes are bare tokens such as `;` or `|` and skip the list; the named nodes around
  // them must be on it.
  if (ts_node_is_named(node) && !listed(kParallelSafeNodeKinds, kind)) return false;
  if (kind == "command") return command_is_read_only(tree, node);
  if (kind == "file_redirect") return redirect_is_harmless(tree, node);
  return true;
}

}  // namespace

bool is_parallel_safe_command(std::string_view command) {
  const std::string_view trimmed = utf8::trim(command);
  if (trimmed.empty()) return false;
  const std::optional<BashTree> tree = parse_bash(trimmed);
  // Tree-sitter returns a tree even for broken input, so error nodes have to be checked for
  // separately.
  if (!tree || ts_node_has_error(tree->root())) return false;
  return visit_preorder(tree->root(), [&](TSNode node) { return node_is_harmless(*tree, node); });
}

// Comments go and each run of white space between words becomes one space, so `git   status` and
// `git status` share one grant.
std::string normalize_command_for_grant(std::string_view command) {
  const std::string stripped = strip_bash_comments(command);
  std::string normalized;
  for (std::string_view word : white_space_words(stripped)) {
    if (!normalized.empty()) normalized += ' ';
    normalized += word;
  }
  return normalized;
}

// An empty result means that the grant is not tied to this command's text.
std::string shell_always_grant_scope(const SensitivePaths& sensitive, std::string_view arguments,
                                     std::string_view command) {
  if (!sensitive.references(arguments)) return {};
  return normalize_command_for_grant(command);
}

ShellWorkspace ShellWorkspace::at(const std::filesystem::path& folder) {
  std::error_code error;
  // Resolves symlinks in the part of the path that exists, so the folder itself may be missing. On
  // failure only the spelling is normalized.
  std::filesystem::path real = std::filesystem::weakly_canonical(folder, error);
  if (error || real.empty()) real = folder.lexically_normal();
  // "/srv/ws/" and "/srv/ws" must compare alike.
  if (!real.has_filename() && real.has_parent_path() && real != real.root_path()) {
    // "/srv/ws/" has an empty file name and its parent is "/srv/ws". The root folder also has no
    // file name, but must stay "/".
    real = real.parent_path();
  }
  return ShellWorkspace{std::move(real)};
}

bool shell_command_needs_approval(const SensitivePaths& sensitive, const ShellWorkspace& workspace,
                                  std::string_view command) {
  return analyse_shell_command(command, sensitive, workspace.root).reason.has_value();
}

// Unlike the overload without a workspace, this one also ties the grant to the command when the
// analysis pins it. The argument check comes first and spares the analysis when it already
// decides.
std::string shell_always_grant_scope(const SensitivePaths& sensitive,
                                     const ShellWorkspace& workspace, std::string_view arguments,
                                     std::string_view command) {
  if (sensitive.references(arguments) ||
      analyse_shell_command(command, sensitive, workspace.root).pinned) {
    return normalize_command_for_grant(command);
  }
  return {};
}

// No value keeps the call out of the broad grant; any one of the three checks is enough for that.
std::optional<std::string> shell_allow_all_group(const SensitivePaths& sensitive,
                                                 const ShellWorkspace& workspace,
                                                 std::string_view arguments,
                                                 std::optional<std::string_view> command) {
  if (sensitive.references(arguments)) return std::nullopt;
  if (destructive_targets_sensitive(sensitive, arguments)) return std::nullopt;
  // Arguments without a command run nothing; the tool refuses them.
  if (command && analyse_shell_command(*command, sensitive, workspace.root).pinned) {
    return std::nullopt;
  }
  return std::string(kAllowAllGroup);
}

}  // namespace vintrel::tools::bash
