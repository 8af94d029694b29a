/*
 * Builds a Markdown plan that tells a reviewer which files, symbols and lifecycle contracts in a
 * diff deserve attention, using text heuristics alone. render_review_impact_plan() has the diff
 * walked separately for each purpose: lifecycle_contract_checks() judges whole hunks, while
 * review_targets() judges single lines. Both use FileCursor to know the current file and to pass
 * over low-signal ones, and both collect into sets, so repeats merge and the results come out
 * sorted.
 */
#include "engine/review/impact_plan.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/review/rules.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::review {
namespace {

constexpr std::string_view kReasonNamedRegion =
    "the hunk changes a named code region; check callers, callees, and contract consumers";
constexpr std::string_view kReasonLifecycleToken =
    "event, phase, status, or turn lifecycle changes require checking producers and consumers in "
    "order";
constexpr std::string_view kReasonPaired =
    "paired lifecycle events and terminal notifications must be checked together for ordering "
    "regressions";
constexpr std::string_view kReasonStateMachine =
    "state-machine or event lifecycle changes can break producer/consumer ordering and "
    "cancellation paths";

constexpr std::array<std::string_view, 16> kStopWords = {
    "pub",  "let",  "mut",  "Vec",  "use",   "mod",    "self",   "Self",
    "Some", "None", "true", "impl", "false", "String", "Option", "Result"};

constexpr std::array<std::string_view, 8> kDeclarationKeywords = {
    "fn ", "struct ", "enum ", "trait ", "impl ", "pub fn ", "pub struct ", "pub enum "};

constexpr std::size_t kMaxHeaderSymbols = 3;
constexpr std::size_t kMaxLineTokens = 8;

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_';
}
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return contains(text, part); });
}

// Suffixes are matched with their case, so "ToolEvent" counts and "event" does not, while the
// parts are looked for in the lower-cased word: "CancelToken" and "on_status" both count.
bool is_state_machine_token(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kSuffixes = {"Event", "Update", "Phase",
                                                                "State"};
  static constexpr std::array<std::string_view, 5> kParts = {"finish", "turncomplete", "cancel",
                                                             "goal", "status"};
  if (std::any_of(kSuffixes.begin(), kSuffixes.end(),
                  [&](std::string_view suffix) { return word.ends_with(suffix); })) {
    return true;
  }
  return contains_any(text::ascii_lower(word), kParts);
}

// Works on a whole line and not on a word, because the idle test spans punctuation:
// "emit(PhaseChange(AgentPhase::Idle))" matches once lower-cased.
bool is_terminal_lifecycle(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kParts = {"finish_turn", "turncomplete",
                                                             "phasechange(agentphase::idle"};
  return contains_any(text::ascii_lower(text), kParts);
}

bool is_update_emission(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kParts = {"goal_update", "goalupdate",
                                                             "phasechange", "tokenusage", "emit("};
  return contains_any(text::ascii_lower(text), kParts);
}

// A bare "+" gives an empty text, not none; the "+++" test keeps file headers from passing as
// added code.
std::optional<std::string_view> added_line_text(std::string_view line) {
  if (!line.starts_with('+') || line.starts_with("+++")) return std::nullopt;
  return utf8::trim(line.substr(1));
}

// Accepts the new side of a hunk, that is added and context lines; removed lines are left out, and
// so are blank ones.
std::optional<std::string_view> code_line_text(std::string_view line) {
  if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("@@")) {
    return std::nullopt;
  }
  if (!line.starts_with('+') && !line.starts_with(' ')) return std::nullopt;
  const std::string_view text = utf8::trim(line.substr(1));
  if (text.empty()) return std::nullopt;
  return text;
}

// The file a "+++ " line names; none for "/dev/null".
std::optional<std::string> diff_file_path(std::string_view line) {
  // The caller has already matched "+++ ", four characters, so substr(4) cannot be out of range.
  // "+++ b/src/a.rs" gives "src/a.rs".
  std::string_view path = utf8::trim(line.substr(4));
  if (path.size() >= 2 && path.starts_with("b/")) path.remove_prefix(2);
  if (path == "/dev/null") return std::nullopt;
  return std::string(path);
}

// The current file of a walk over the diff's lines, and whether its lines count.
struct FileCursor {
  std::optional<std::string> file;

  // True when `line` was a file header.
  bool take(std::string_view line) {
    if (!line.starts_with("+++ ")) return false;
    file = diff_file_path(line);
    return true;
  }
  // False before the first header and after "/dev/null", when there is no file to attach a target
  // to; review_targets() tests this before it dereferences file.
  [[nodiscard]] bool counts() const { return file && !is_low_signal_file(*file); }
};

void add_lifecycle_targets(std::set<Target>& targets, const std::string& file,
                           std::string_view code) {
  std::size_t kept = 0;
  for (const std::string_view word : symbol_words(code)) {
    // The limit counts matching words, repeats included, but not the paired symbols added further
    // down.
    if (kept == kMaxLineTokens) break;
    if (!is_state_machine_token(word) || !is_symbol_like(word)) continue;
    ++kept;
    targets.insert({file, std::string(word), std::string(kKindStateLifecycle),
                    std::string(kReasonLifecycleToken)});
    const std::string lowered = text::ascii_lower(word);
    // A line that touches one lifecycle event also yields its counterparts, even if they appear
    // nowhere in the diff: "TurnComplete" adds GoalUpdate, finish_turn and PhaseChange. The first
    // matching branch wins, so a name with "finish" in it takes that list.
    std::vector<std::string_view> paired;
    if (contains(lowered, "finish")) {
      paired = {"TurnComplete", "GoalUpdate", "PhaseChange", "Idle"};
    } else if (contains(lowered, "goalupdate")) {
      paired = {"TurnComplete", "finish_turn", "PhaseChange"};
    } else if (contains(lowered, "turncomplete")) {
      paired = {"GoalUpdate", "finish_turn", "PhaseChange"};
    }
    for (const std::string_view symbol : paired) {
      targets.insert({file, std::string(symbol), std::string(kKindStateLifecycle),
                      std::string(kReasonPaired)});
    }
  }
}

void add_declaration_targets(std::set<Target>& targets, const std::string& file,
                             std::string_view added) {
  static constexpr std::array<std::string_view, 6> kLifecycleWords = {"event",  "phase", "state",
                                                                      "finish", "turn",  "goal"};
  for (const std::string_view keyword : kDeclarationKeywords) {
    // The keyword may stand anywhere in the line. "pub fn read_file(" matches both "fn " and "pub
    // fn ", and the two equal targets merge in the set.
    const std::size_t found = added.find(keyword);
    if (found == std::string_view::npos) continue;
    const std::vector<std::string_view> words = symbol_words(added.substr(found + keyword.size()));
    // Takes the first symbol-like word after the keyword, which need not be the declared name: in
    // "fn run(ctx: &ReviewCtx)" both "run" and "ctx" are passed over and ReviewCtx becomes the
    // target.
    const auto symbol = std::find_if(words.begin(), words.end(), is_symbol_like);
    if (symbol == words.end()) continue;
    const std::string context = text::ascii_lower(*symbol) + " " + text::ascii_lower(added);
    // A lifecycle word anywhere in the line changes kind and reason, so "struct TurnState" is a
    // lifecycle target and "struct GlobBase" a changed symbol.
    const bool lifecycle = contains_any(context, kLifecycleWords);
    targets.insert({file, std::string(*symbol),
                    std::string(lifecycle ? kKindStateLifecycle : kKindChangedSymbol),
                    std::string(lifecycle ? kReasonStateMachine : kReasonNamedRegion)});
  }
}

struct Hunk {
  std::optional<std::string> file;
  std::vector<std::string_view> lines;
};

// Adds at most one check for a hunk. The terminal event must be on an added line, while the update
// may be on an added or a context line, so new code that ends a turn beside existing emission is
// noticed. If a removed line held a terminal event too, the text speaks of reordering:
// "-finish_turn();", "+emit(x);", "+finish_turn();" gives that wording.
void close_hunk(const Hunk& hunk, std::set<std::string>& checks) {
  if (!hunk.file || hunk.lines.empty()) return;
  bool emits_terminal = false;
  bool removed_terminal = false;
  bool emits_updates = false;
  for (const std::string_view line : hunk.lines) {
    if (const auto added = added_line_text(line); added && is_terminal_lifecycle(*added)) {
      emits_terminal = true;
    }
    if (line.starts_with('-') && !line.starts_with("---") &&
        is_terminal_lifecycle(utf8::trim(line.substr(1)))) {
      removed_terminal = true;
    }
    if (const auto code = code_line_text(line); code && is_update_emission(*code)) {
      emits_updates = true;
    }
  }
  // A single added line can meet both conditions, as "emit(PhaseChange(AgentPhase::Idle))" does.
  if (!emits_terminal || !emits_updates) return;
  checks.insert(text::fill_text(
      removed_terminal
          ? "`{}` reorders a terminal event around a follow-up update. Verify consumers still "
            "receive and process the follow-up update after the terminal event, especially "
            "non-goal turns and UIs that stop reading on `TurnComplete`/idle phase."
          : "`{}` emits a terminal event in the same hunk as follow-up update/event emission. "
            "Verify terminal handling does not close the turn before later updates are "
            "delivered, especially non-goal paths.",
      {*hunk.file}));
}

}  // namespace

// Splits on everything but ASCII letters, digits and underscores, then strips underscores at both
// ends: "a::read_file(_x)" gives a, read_file and x. The words are views into text, which must
// outlive them.
std::vector<std::string_view> symbol_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && !is_word_char(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && is_word_char(text[end])) ++end;
    std::string_view word = text.substr(at, end - at);
    while (word.starts_with('_')) word.remove_prefix(1);
    while (word.ends_with('_')) word.remove_suffix(1);
    if (!word.empty()) words.push_back(word);
    at = end;
  }
  return words;
}

// Guesses from spelling alone: a name needs three characters, a letter, and either an underscore
// or a capital first letter. "read_file" and "Target" pass, "target" fails, and the stop words
// keep "Option" or "Vec" from passing by their capital.
bool is_symbol_like(std::string_view word) {
  if (word.size() < 3) return false;
  if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) return false;
  if (std::none_of(word.begin(), word.end(), is_ascii_alpha)) return false;
  if (contains(word, "_")) return true;
  return word.front() >= 'A' && word.front() <= 'Z';
}

std::vector<Target> review_targets(std::string_view diff) {
  std::set<Target> targets;
  FileCursor cursor;
  for (const std::string_view line : text::split_lines(diff)) {
    // The order matters: take() must see each line first, or the file would never change while the
    // current one does not count.
    if (cursor.take(line) || !cursor.counts()) continue;
    const std::string& file = *cursor.file;
    if (line.starts_with("@@")) {
      // The text after the closing "@@" names the enclosing region: "@@ -1,2 +1,3 @@ fn
      // read_file()" yields read_file, as "fn" is too short.
      const std::string_view heading = line.substr(line.rfind("@@") + 2);
      std::size_t kept = 0;
      for (const std::string_view word : symbol_words(heading)) {
        if (kept == kMaxHeaderSymbols) break;
        if (!is_symbol_like(word)) continue;
        ++kept;
        targets.insert({file, std::string(word), std::string(kKindChangedSymbol),
                        std::string(kReasonNamedRegion)});
      }
    } else if (const auto code = code_line_text(line)) {
      add_lifecycle_targets(targets, file, *code);
    }
    if (const auto added = added_line_text(line)) add_declaration_targets(targets, file, *added);
  }
  std::vector<Target> kept(targets.begin(), targets.end());
  // The cut follows the set's sort order, not importance or position in the diff, so the same diff
  // keeps the same targets each time.
  if (kept.size() > kMaxTargets) kept.resize(kMaxTargets);
  return kept;
}

std::set<std::string> lifecycle_contract_checks(std::string_view diff) {
  std::set<std::string> checks;
  FileCursor cursor;
  Hunk hunk;
  for (const std::string_view line : text::split_lines(diff)) {
    if (line.starts_with("+++ ")) {
      close_hunk(hunk, checks);
      cursor.take(line);
      hunk = Hunk{cursor.file, {}};
    } else if (line.starts_with("@@")) {
      close_hunk(hunk, checks);
      // The header line makes the hunk non-empty even for a file that does not count, but it
      // matches none of the tests in close_hunk().
      hunk = Hunk{cursor.file, {line}};
    } else if (cursor.counts()) {
      hunk.lines.push_back(line);
    }
  }
  // No header follows the last hunk, so it is closed here; its lines are views and must still be
  // valid after the loop.
  close_hunk(hunk, checks);
  return checks;
}

std::string render_review_impact_plan(std::string_view diff) {
  std::string plan =
      "## Review impact plan (deterministic, code-graph guided)\n\nUse this plan to keep "
      "exploration bounded. Prefer code-intelligence tools over broad grep/read loops. The DIFF "
      "remains authoritative.\n\n";
  const std::vector<std::string> files = changed_files_from_diff(diff);
  if (files.empty()) {
    plan += "- Changed files: none parsed from the diff.\n";
  } else {
    plan += "- Changed files:\n";
    for (const std::string& file : files) plan += "  - " + file + "\n";
  }
  const std::set<std::string> checks = lifecycle_contract_checks(diff);
  if (!checks.empty()) {
    plan += "\nLifecycle contract checks:\n";
    for (const std::string& check : checks) plan += "- " + check + "\n";
  }
  const std::vector<Target> targets = review_targets(diff);
  if (targets.empty()) {
    plan += "\nNo high-risk symbol targets were inferred. Review the changed hunks and only use "
            "deeper code-graph tools if a hunk changes runtime behavior, dependency resolution, or "
            "public contracts.\n";
    return plan;
  }
  plan += "\nHigh-risk review targets. For each target, first inspect the changed hunk, then use "
          "`list_symbols`/`read_symbol` for local context and `find_references` + "
          "`trace_callers`/`trace_callees` or `file_dependencies`/`blast_radius` for the affected "
          "path. Do not conclude clean until these target contracts are checked:\n";
  for (const Target& target : targets) {
    // The placeholders are filled in order and the symbol appears twice, so it is passed both
    // first and last.
    plan += text::fill_text(
        "\n- `{}` in `{}` [{}]\n  - why: {}\n  - code-graph recipe: `list_symbols`/`read_symbol` "
        "in this file; `find_references` for `{}`; `trace_callers`/`trace_callees` if the graph "
        "has this symbol; `file_dependencies` or `blast_radius` for the file when symbol graph is "
        "unavailable.\n",
        {target.symbol, target.file, target.kind, target.reason, target.symbol});
  }
  return plan;
}

}  // namespace vintrel::review
