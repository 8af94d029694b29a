/*
 * Turns one tool call into the text shown on its approval card. approval_risk_notes normalises the
 * tool name and takes one of three routes: shell tools go to shell_notes, other calls that touch a
 * sensitive path get the sensitive note, and the remaining write tools get write_note. shell_notes
 * adds its findings in order of gravity, so the cut to kMaxNotes drops the least serious ones. The
 * helpers work on the text of the command alone, and nothing is kept between calls.
 */
#include "app/kernel_host/guards/approval_risk.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/kernel_host/guards/deletion_checks.h"
#include "app/kernel_host/guards/product_dirs.h"
#include "app/kernel_host/guards/shell_words.h"
#include "engine/capabilities/tools/bash/command_split.h"
#include "engine/capabilities/tools/bash/destructive.h"
#include "engine/capabilities/tools/sensitive_paths.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::approval_risk {
namespace {

namespace bash = vintrel::tools::bash;
using shell_words::is_one_of;
using vintrel::text::fill_text;

// Compared with the result of command_base_name, so the entries are lower case and have no folder:
// "/bin/RM" is looked up as "rm".
constexpr std::string_view kDeletingPrograms[] = {"rm",    "rd",     "del",        "rmdir",
                                                  "shred", "unlink", "remove-item"};
// Searched for in the lower-cased command, which is why $HOME is spelled in lower case here.
constexpr std::string_view kHomeOrRootTexts[] = {"rm -rf /", "rm -rf ~", "rm -rf ~/",
                                                 "rm -rf $home"};
// Plain substrings of the lower-cased command. The '/' or the blank before ".env" ties that marker
// to the start of a file name, as in "cat .env" or "cat conf/.env".
constexpr std::string_view kSensitiveMarkers[] = {".ssh",   ".aws",       ".gnupg",
                                                  "id_rsa", "id_ed25519", ".git-credentials",
                                                  ".netrc", "/.env",      " .env"};
constexpr std::string_view kUrlPrefixes[] = {"https://", "http://"};
// shell_notes checks this limit before its optional notes and approval_risk_notes cuts to it
// again; the promise of at most two lines rests on it.
constexpr std::size_t kMaxNotes = 2;

// Case-sensitive, so callers pass text that is already lower-cased. An empty part would match
// every text.
bool contains_any(std::string_view text, std::span<const std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view part) {
    return text.find(part) != std::string_view::npos;
  });
}

std::string normalized_tool(std::string_view tool) {
  return vintrel::text::ascii_lower(vintrel::utf8::trim(tool));
}

// Built anew for every card: the engine home may be moved by `VINTREL_HOME` between sessions.
bool references_sensitive_path(std::string_view arguments) {
  const vintrel::capabilities::ProductDirs dirs = persona::product_dirs();
  const vintrel::tools::SensitivePaths sensitive(dirs);
  return sensitive.references(arguments);
}

// The deletion note of a command flagged as deleting: its targets, recursion and program kind.
std::string delete_note(std::string_view command) {
  // Filled across all segments, so "rm a; rm b" gives one list of 2. The entries are own strings
  // because they are used after the segments are gone.
  std::vector<std::string> targets;
  bool recursive = false;
  // Set by the first deleting program and kept from then on; it matters only for a single target
  // without recursion.
  std::optional<bool> directory_program;
  for (const std::string& segment : split_segments(command)) {
    const std::vector<std::string_view> words = bash::white_space_words(segment);
    if (words.empty()) continue;
    const std::string program = command_base_name(words.front());
    if (!is_one_of(program, kDeletingPrograms)) continue;
    if (!directory_program) directory_program = program == "rd" || program == "rmdir";
    bool after_dashes = false;
    // One recursive segment marks the whole note: "rm -r a; rm b" is told as 2 paths with
    // recursion, and later segments need no scan.
    bool recursion_scan = !recursive;
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string_view word = strip_quotes(words[i]);
      if (word.empty()) continue;
      // After "--" a leading '-' belongs to a file name: "rm -- -r" has the single target "-r" and
      // is not recursive.
      if (!after_dashes && word == "--") {
        after_dashes = true;
        recursion_scan = false;
        continue;
      }
      if (recursion_scan && word.starts_with('-')) {
        // Long options are compared by name, short ones searched for the letter. Searching both
        // would take "--force" for recursive because of its 'r', while "-rf" and "-fR" must count.
        if (word.starts_with("--")) {
          std::string_view name = word;
          while (name.starts_with('-')) name.remove_prefix(1);
          const std::string lower = vintrel::text::ascii_lower(name);
          if (lower == "recursive" || lower.starts_with("recursive=")) recursive = true;
        } else if (word.find_first_of("rR") != std::string_view::npos) {
          recursive = true;
        }
        if (recursive) recursion_scan = false;
      }
      if (!after_dashes && word.starts_with('-')) continue;
      targets.emplace_back(word);
    }
  }
  // Recursion outranks the kind of program: "rm -r x" gets the recursive note, "rmdir x" the
  // directory note and "rm x" the file note.
  if (targets.size() == 1) {
    const std::string target = shorten_target(targets.front());
    if (recursive) return fill_text(kRecursiveDirectoryNote, {target});
    if (directory_program.value_or(false)) return fill_text(kDirectoryNote, {target});
    return fill_text(kFileNote, {target});
  }
  if (targets.size() > 1) {
    const std::string count = std::to_string(targets.size());
    const std::string list = format_rm_target_list(targets);
    return fill_text(recursive ? kRecursivePathsNote : kPathsNote, {count, list});
  }
  // Reached when the command was flagged but no segment begins with a deleting program followed by
  // an operand.
  return std::string(recursive ? kRecursiveUnnamedNote : kUnnamedNote);
}

// The first file an output redirection of the line writes, shortened; none when there is none.
std::optional<std::string> overwrite_target(std::string_view command) {
  for (const std::string& segment : split_segments(command)) {
    const std::string_view simple = segment;
    for (std::size_t at = simple.find('>'); at != std::string_view::npos;
         at = simple.find('>', at + 1)) {
      std::size_t rest_at = at + 1;
      if (rest_at < simple.size() && simple[rest_at] == '>') ++rest_at;
      const std::string_view rest = vintrel::utf8::trim(simple.substr(rest_at));
      // A '&' after the '>' names a descriptor, not a file. In "make 2>&1 > out.txt" the first '>'
      // is passed over and the search goes on to find "out.txt".
      if (rest.empty() || rest.front() == '&') continue;
      const std::vector<std::string_view> words = bash::white_space_words(rest);
      const std::string_view word = words.empty() ? std::string_view() : strip_quotes(words[0]);
      if (word.empty()) continue;
      return shorten_target(word);
    }
  }
  return std::nullopt;
}

// Expects lower-cased text. Within the line the name must be followed by a blank or a tab; at the
// very start the bare prefix is enough.
bool has_network_marker(std::string_view lower) {
  constexpr std::string_view kMarkers[] = {"curl ", "curl\t", "wget ", "wget\t"};
  return contains_any(lower, kMarkers) || lower.starts_with("curl") || lower.starts_with("wget");
}

// Takes the command as typed, so the host keeps its letter case. A URL counts only at the start of
// a word; otherwise the general wording of kRemoteHost is returned.
std::string network_host(std::string_view command) {
  for (std::string_view word : bash::white_space_words(command)) {
    const std::string_view bare = strip_quotes(word);
    for (std::string_view prefix : kUrlPrefixes) {
      if (!bare.starts_with(prefix)) continue;
      const std::string_view host = bare.substr(prefix.size());
      // Cut at the first '/', so "host:8080/a/b" leaves "host:8080"; without a '/' the whole rest
      // is taken.
      return std::string(host.substr(0, host.find('/')));
    }
  }
  return std::string(kRemoteHost);
}

std::vector<std::string> shell_notes(std::string_view arguments) {
  std::vector<std::string> notes;
  const std::optional<std::string> parsed = parse_bash_command(arguments);
  // With no usable command the raw arguments can still name a sensitive path. An empty result
  // makes approval_risk_notes use kLocalNote.
  if (!parsed || vintrel::utf8::trim(*parsed).empty()) {
    if (references_sensitive_path(arguments)) notes.emplace_back(kSensitiveNote);
    return notes;
  }
  const std::string& command = *parsed;
  const std::string lower = vintrel::text::ascii_lower(command);

  // The two branches exclude each other, so a deletion takes one note at most and leaves room for
  // a second finding.
  if (command_is_catastrophic(command) || contains_any(lower, kHomeOrRootTexts)) {
    notes.emplace_back(kHomeOrRootNote);
  } else if (bash::check_destructive_command(command) || command_has_unguarded_deletion(command)) {
    notes.push_back(delete_note(command));
  }

  // The matcher sees the whole argument text, not just the command. The ending test adds names
  // such as "prod.env", which no marker covers.
  if (references_sensitive_path(arguments) || contains_any(lower, kSensitiveMarkers) ||
      lower.ends_with(".env")) {
    notes.emplace_back(kSensitiveNote);
  }

  // "rm a; echo x > b; curl ..." fills both places with the deletion and the overwrite, so the
  // network note is left out.
  if (notes.size() < kMaxNotes) {
    if (auto target = overwrite_target(command))
      notes.push_back(fill_text(kOverwriteNote, {*target}));
  }
  if (notes.size() < kMaxNotes && has_network_marker(lower)) {
    notes.push_back(fill_text(kNetworkNote, {network_host(command)}));
  }
  // Only a command without any finding is described by its size, so from here on the list is never
  // empty.
  if (notes.empty()) {
    const std::size_t operations = operation_count(command);
    if (operations >= 2) {
      notes.push_back(fill_text(kOperationsNote, {std::to_string(operations)}));
    } else {
      notes.emplace_back(kLocalNote);
    }
  }
  return notes;
}

std::string write_note(std::string_view arguments) {
  const vintrel::json::Json value = vintrel::json::parse_or_discarded(arguments);
  if (value.is_object()) {
    for (std::string_view key : kWritePathKeys) {
      const auto member = value.find(std::string(key));
      // A missing, non-string or empty member passes the turn to the next key:
      // {"file_path":"","path":"a.txt"} names "a.txt".
      if (member == value.end() || !member->is_string()) continue;
      const std::string& path = member->get_ref<const std::string&>();
      if (!path.empty()) return fill_text(kWriteNote, {shorten_target(path)});
    }
  }
  return std::string(kUnnamedWriteNote);
}

}  // namespace

bool is_shell_tool(std::string_view tool) {
  return is_one_of(normalized_tool(tool), kShellTools);
}

std::size_t operation_count(std::string_view command) {
  return std::max<std::size_t>(1, split_segments(command).size());
}

std::string command_base_name(std::string_view word) {
  std::string_view bare = strip_quotes(word);
  // A word that ends in '/' leaves an empty name, which matches no program.
  if (const std::size_t slash = bare.rfind('/'); slash != std::string_view::npos) {
    bare.remove_prefix(slash + 1);
  }
  return vintrel::text::ascii_lower(bare);
}

std::string shorten_target(std::string_view text) {
  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (vintrel::utf8::char_count(trimmed) <= kMaxTargetChars) return std::string(trimmed);
  // One character is given up for the "…": 49 characters become 47 plus the mark, 48 in all.
  // Counting characters, not bytes, keeps multi-byte text whole.
  return std::string(vintrel::utf8::take_chars(trimmed, kMaxTargetChars - 1)) + "…";
}

std::string format_rm_target_list(std::span<const std::string> targets) {
  std::string list;
  const std::size_t listed = std::min(targets.size(), kMaxListedTargets);
  for (std::size_t i = 0; i < listed; ++i) {
    if (i > 0) list.append("、");
    list.append(shorten_target(targets[i]));
  }
  if (targets.size() <= kMaxListedTargets) return list;
  // With 9 targets the text lists 8 and gives 9 as the count, the full number and not the
  // remainder.
  return fill_text(kLongTargetList, {list, std::to_string(targets.size())});
}

std::string approval_risk_notes(std::string_view tool, std::string_view arguments) {
  const std::string name = normalized_tool(tool);
  const bool shell = is_one_of(name, kShellTools);
  std::vector<std::string> notes;
  if (shell) {
    notes = shell_notes(arguments);
  } else if (references_sensitive_path(arguments)) {
    // Tested before the write tools, so a write to a sensitive path is announced as such and not
    // by its file name.
    notes.emplace_back(kSensitiveNote);
  } else if (is_one_of(name, kWriteTools)) {
    notes.push_back(write_note(arguments));
  }
  if (notes.empty()) return std::string(shell ? kLocalNote : kGenericNote);
  if (notes.size() > kMaxNotes) notes.resize(kMaxNotes);
  std::string text = notes.front();
  for (std::size_t i = 1; i < notes.size(); ++i) text.append("\n").append(notes[i]);
  return text;
}

}  // namespace kelvane::approval_risk
