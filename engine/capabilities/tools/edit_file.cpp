#include "engine/capabilities/tools/edit_file.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/tools/text_lines.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/capabilities/tools/tool_paths.h"
#include "engine/capabilities/tools/unified_diff.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

using kernel::ToolResult;
using text::split_lines;

constexpr std::string_view kEditName = "edit_file";

constexpr std::string_view kEditDescription =
    "Replace an exact text fragment in a file. `old_string` must match EXACTLY (including "
    "whitespace and indentation) and, unless `replace_all` is true, must be UNIQUE in the file — "
    "include enough surrounding context to make it unique. On no-match or an ambiguous match the "
    "file is left UNCHANGED. Relative paths resolve against the working directory. Use the latest "
    "read_file output, omit its line-number prefixes, and choose a short unique fragment. Do not "
    "build old_string from memory or reuse text from before another edit. After a no-match, "
    "rebuild old_string from the returned CURRENT text or re-read the file; never repeat the same "
    "failed arguments.";
constexpr std::string_view kEditExpected = R"({"file_path","old_string","new_string"}.)";
constexpr std::string_view kGenericHint =
    "Re-read the file and copy the exact current text (including whitespace).";

// The line layers ignore patterns this short: a few characters match too many places.
constexpr std::size_t kMinNormalizedPatternBytes = 10;
constexpr std::size_t kMinAnchorLines = 3;
constexpr std::size_t kMinAnchorChars = 3;

constexpr std::size_t kMinHintNeedleChars = 4;
constexpr std::size_t kMinHintScore = 4;
constexpr std::size_t kHintReadLines = 20'040;
constexpr std::size_t kHintScoredLines = 20'000;
constexpr std::size_t kHintHeadChars = 160;
constexpr std::size_t kHintMaxLineChars = 1'999;
constexpr std::size_t kHintWindowExtraLines = 4;
constexpr std::size_t kHintWindowMinLines = 8;
constexpr std::size_t kHintWindowMaxLines = 40;
constexpr std::size_t kHintWindowLinesBefore = 2;
constexpr std::size_t kHintWindowMaxCost = 2'000;

// ---------------------------------------------------------------------------------------------
// Arguments

struct EditArgs {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

Result<EditArgs, std::string> read_edit_args(std::string_view arguments) {
  auto parsed =
      ToolArgs::parse(arguments, {"file_path", "old_string", "new_string", "replace_all"});
  if (!parsed) return Err(std::move(parsed).error());
  ToolArgs& reader = *parsed;
  EditArgs args;
  args.file_path = reader.required<std::string>("file_path");
  args.old_string = reader.required<std::string>("old_string");
  args.new_string = reader.required<std::string>("new_string");
  args.replace_all = reader.optional<bool>("replace_all").value_or(false);
  if (auto status = reader.status(); !status) return Err(std::move(status).error());
  return args;
}

// ---------------------------------------------------------------------------------------------
// Characters

// Calls `visit` with each code point of valid UTF-8 `text` and the byte offset after it, until it
// returns false.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (!visit(static_cast<char32_t>(c), static_cast<std::size_t>(at))) return;
  }
}

// The characters of whitespace at the start of `line`: their number and their bytes.
struct Indent {
  std::size_t chars = 0;
  std::string_view text{};
};

Indent leading_ws(std::string_view line) {
  Indent indent;
  std::size_t end = 0;
  for_each_code_point(line, [&](char32_t c, std::size_t after) {
    if (!utf8::is_white_space(c)) return false;
    ++indent.chars;
    end = after;
    return true;
  });
  indent.text = line.substr(0, end);
  return indent;
}

// The number of leading characters two texts share, letter case aside.
std::size_t common_prefix_ignoring_case(std::string_view a, std::string_view b) {
  std::vector<char32_t> lowered;
  for_each_code_point(b, [&](char32_t c, std::size_t) {
    lowered.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    return true;
  });
  std::size_t shared = 0;
  for_each_code_point(a, [&](char32_t c, std::size_t) {
    if (shared == lowered.size() ||
        static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))) != lowered[shared]) {
      return false;
    }
    ++shared;
    return true;
  });
  return shared;
}

bool is_blank(std::string_view line) {
  return utf8::trim(line).empty();
}

// ---------------------------------------------------------------------------------------------
// Replacement layers

std::string replaced(std::string_view text, std::string_view pattern, std::string_view replacement,
                     bool all) {
  std::string out(text);
  if (all) {
    text::replace_all(out, pattern, replacement);
    return out;
  }
  out.replace(out.find(pattern), pattern.size(), replacement);
  return out;
}

using Normalizer = std::function<std::string(std::string_view)>;

std::string trim_line(std::string_view line) {
  return std::string(utf8::trim(line));
}

// Trimmed, then without the spaces and tabs left inside; other whitespace stays.
std::string strip_interior_ws(std::string_view line) {
  std::string out;
  for (const char c : utf8::trim(line)) {
    if (c != ' ' && c != '\t') out += c;
  }
  return out;
}

// The replacement lines re-indented under `anchor`: the first non-blank line takes the anchor's
// indentation, and every other line keeps its indentation relative to that one (extra indentation
// as spaces, less by cutting the anchor's).
std::vector<std::string> reanchored_replacement(const std::vector<std::string_view>& lines,
                                                std::string_view anchor) {
  std::size_t base = 0;
  for (std::string_view line : lines) {
    if (is_blank(line)) continue;
    base = leading_ws(line).chars;
    break;
  }
  const Indent anchor_indent = leading_ws(anchor);
  const auto k = static_cast<std::ptrdiff_t>(anchor_indent.chars);
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    if (is_blank(line)) {
      out.emplace_back();
      continue;
    }
    const std::ptrdiff_t rel =
        static_cast<std::ptrdiff_t>(leading_ws(line).chars) - static_cast<std::ptrdiff_t>(base);
    std::string prefix;
    if (rel >= 0) {
      prefix = std::string(anchor_indent.text) + std::string(static_cast<std::size_t>(rel), ' ');
    } else {
      prefix = std::string(utf8::take_chars(
          anchor_indent.text, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, k + rel))));
    }
    out.push_back(prefix + std::string(utf8::trim(line)));
  }
  return out;
}

// The edited lines as the file's text again: "\n" between them, a final "\n" when the file had
// one, and "\r\n" endings when the file used them anywhere.
std::string rejoined(const std::vector<std::string>& lines, std::string_view original) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  if (original.ends_with('\n') && !joined.ends_with('\n')) joined += '\n';
  if (original.find("\r\n") != std::string_view::npos) {
    return normalize_line_endings(joined, "\r\n");
  }
  return joined;
}

std::vector<std::string> owned(const std::vector<std::string_view>& lines) {
  return std::vector<std::string>(lines.begin(), lines.end());
}

struct Replaced {
  std::string text;
  std::size_t count = 0;
};

// Matches the lines of `old_text` against windows of file lines, both passed through `normalize`.
std::optional<Replaced> try_normalized_replace(std::string_view text, std::string_view old_text,
                                               std::string_view new_text, bool replace_all,
                                               const Normalizer& normalize) {
  std::vector<std::string> pattern;
  for (std::string_view line : split_lines(old_text)) pattern.push_back(normalize(line));
  if (std::all_of(pattern.begin(), pattern.end(), [](const auto& l) { return l.empty(); })) {
    return std::nullopt;
  }
  std::size_t pattern_bytes = 0;
  for (const std::string& line : pattern) pattern_bytes += line.size();
  if (pattern_bytes < kMinNormalizedPatternBytes) return std::nullopt;
  const std::vector<std::string_view> file_lines = split_lines(text);
  const std::size_t m = pattern.size();
  if (m > file_lines.size()) return std::nullopt;

  std::vector<std::string> normalized;
  normalized.reserve(file_lines.size());
  for (std::string_view line : file_lines) normalized.push_back(normalize(line));
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + m <= file_lines.size();) {
    if (std::equal(pattern.begin(), pattern.end(),
                   normalized.begin() + static_cast<std::ptrdiff_t>(i))) {
      starts.push_back(i);
      i += m;
    } else {
      ++i;
    }
  }
  // Several matches without replace_all are no answer here, not an ambiguity: a later layer may
  // still find one block.
  if (starts.empty() || (starts.size() > 1 && !replace_all)) return std::nullopt;

  const std::vector<std::string_view> replacement = split_lines(new_text);
  std::vector<std::string> lines = owned(file_lines);
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    std::vector<std::string> block = reanchored_replacement(replacement, file_lines[*start]);
    const auto from = lines.begin() + static_cast<std::ptrdiff_t>(*start);
    lines.erase(from, from + static_cast<std::ptrdiff_t>(m));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*start),
                 std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  }
  return Replaced{rejoined(lines, text), replace_all ? starts.size() : 1};
}

// The one block of file lines whose first and last lines equal those of `old_text` (trimmed) and
// whose other lines differ from it in at most one place.
std::optional<std::string> try_block_anchor_replace(std::string_view text,
                                                    std::string_view old_text,
                                                    std::string_view new_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::size_t m = old_lines.size();
  if (m < kMinAnchorLines) return std::nullopt;
  const std::string_view first = utf8::trim(old_lines.front());
  const std::string_view last = utf8::trim(old_lines.back());
  if (utf8::char_count(first) < kMinAnchorChars || utf8::char_count(last) < kMinAnchorChars) {
    return std::nullopt;
  }
  const std::vector<std::string_view> file_lines = split_lines(text);
  if (m > file_lines.size()) return std::nullopt;

  std::optional<std::size_t> found;
  for (std::size_t i = 0; i + m <= file_lines.size(); ++i) {
    if (utf8::trim(file_lines[i]) != first || utf8::trim(file_lines[i + m - 1]) != last) continue;
    std::size_t equal = 0;
    for (std::size_t k = 0; k < m; ++k) {
      if (utf8::trim(file_lines[i + k]) == utf8::trim(old_lines[k])) ++equal;
    }
    if (equal + 1 < m) continue;
    if (found) return std::nullopt;  // two candidate blocks: neither is meant more than the other
    found = i;
  }
  if (!found) return std::nullopt;

  std::vector<std::string> block =
      reanchored_replacement(split_lines(new_text), file_lines[*found]);
  std::vector<std::string> lines = owned(file_lines);
  const auto from = lines.begin() + static_cast<std::ptrdiff_t>(*found);
  lines.erase(from, from + static_cast<std::ptrdiff_t>(m));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*found),
               std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
  return rejoined(lines, text);
}

// ---------------------------------------------------------------------------------------------
// Answers

std::string plural(std::size_t n) {
  return n == 1 ? "" : "s";
}

// One side's range of a hunk header, "start,count" or "start" (a count of 1), rewritten with
// `count` lowered by `fewer`; an empty range names the line before it.
std::string lowered_range(std::string_view range, std::size_t fewer) {
  const std::size_t comma = range.find(',');
  const std::size_t first = std::stoul(std::string(range.substr(0, comma)));
  const std::size_t count =
      comma == std::string_view::npos ? 1 : std::stoul(std::string(range.substr(comma + 1)));
  const std::size_t left = count - std::min(count, fewer);
  if (count == 0 || fewer == 0) return std::string(range);
  if (left == 0) return std::to_string(first - 1) + ",0";
  if (left == 1) return std::to_string(first);
  return std::to_string(first) + "," + std::to_string(left);
}

// The diff without the blank context lines that end its last hunk, its header counting only the
// lines that remain. Trimming the diff's trailing white space would otherwise remove those lines
// and leave a header that counts lines the hunk no longer shows.
std::string without_trailing_blank_context(std::string text) {
  std::size_t dropped = 0;
  while (text.ends_with('\n')) {
    const std::size_t start = text.rfind('\n', text.size() - 2);
    const std::size_t line_start = start == std::string::npos ? 0 : start + 1;
    const std::string_view line =
        std::string_view(text).substr(line_start, text.size() - 1 - line_start);
    if (!line.starts_with(' ') || !utf8::trim(line).empty()) break;
    text.resize(line_start);
    ++dropped;
  }
  if (dropped == 0) return text;
  const std::size_t header = text.rfind("@@ -");
  if (header == std::string::npos) return text;
  const std::size_t plus = text.find(" +", header);
  const std::size_t close = text.find(" @@", plus);
  if (plus == std::string::npos || close == std::string::npos) return text;
  const std::string old_range = text.substr(header + 4, plus - header - 4);
  const std::string new_range = text.substr(plus + 2, close - plus - 2);
  return text.substr(0, header) + "@@ -" + lowered_range(old_range, dropped) + " +" +
         lowered_range(new_range, dropped) + text.substr(close);
}

std::string diff_summary(std::string_view old_text, std::string_view new_text, const Clock& clock) {
  const UnifiedDiff diff = unified_diff(old_text, new_text, kEditDiffContextLines,
                                        Deadline::after(clock, kEditDiffDeadline));
  const std::string shown = without_trailing_blank_context(diff.text);
  const std::string_view trimmed = utf8::trim_end(shown);
  std::size_t at = 0;
  for (std::size_t kept = 0; kept < kEditDiffMaxLines; ++kept) {
    at = trimmed.find('\n', at);
    if (at == std::string_view::npos) return std::string(trimmed);
    ++at;
  }
  const std::size_t dropped =
      static_cast<std::size_t>(
          std::count(trimmed.begin() + static_cast<std::ptrdiff_t>(at), trimmed.end(), '\n')) +
      1;
  return std::string(trimmed.substr(0, at - 1)) + "\n… (" + std::to_string(dropped) +
         " more diff lines)";
}

// What to tell the model when `old_text` was found nowhere: the closest line and the text around
// it.
std::string closest_text_hint(std::string_view text, std::string_view old_text) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  std::string_view needle;
  for (std::string_view line : old_lines) {
    if (is_blank(line)) continue;
    needle = utf8::trim(line);
    break;
  }
  if (utf8::char_count(needle) < kMinHintNeedleChars) return std::string(kGenericHint);

  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() > kHintReadLines) lines.resize(kHintReadLines);
  std::size_t best = 0;
  std::size_t best_score = 0;
  bool scored = false;
  for (std::size_t i = 0; i < std::min(lines.size(), kHintScoredLines); ++i) {
    if (is_blank(lines[i])) continue;
    const std::size_t score = common_prefix_ignoring_case(utf8::trim(lines[i]), needle);
    if (!scored || score > best_score) {
      best = i;
      best_score = score;
      scored = true;
    }
  }
  if (!scored || best_score < kMinHintScore) return std::string(kGenericHint);

  const std::string head =
      "The closest current line starts at line " + std::to_string(best + 1) + ": " +
      std::string(utf8::take_chars(utf8::trim(lines[best]), kHintHeadChars)) + ".";
  if (utf8::char_count(lines[best]) <= kHintMaxLineChars) {
    const std::size_t wanted = std::clamp(old_lines.size() + kHintWindowExtraLines,
                                          kHintWindowMinLines, kHintWindowMaxLines);
    std::size_t start = best >= kHintWindowLinesBefore ? best - kHintWindowLinesBefore : 0;
    std::size_t end = std::min(start + wanted, lines.size());
    std::size_t cost = 0;
    for (std::size_t i = start; i < end; ++i) cost += utf8::char_count(lines[i]) + 1;
    while (cost > kHintWindowMaxCost && end > best + 1) {
      --end;
      cost -= utf8::char_count(lines[end]) + 1;
    }
    while (cost > kHintWindowMaxCost && start < best) {
      cost -= utf8::char_count(lines[start]) + 1;
      ++start;
    }
    if (cost <= kHintWindowMaxCost) {
      std::string window;
      for (std::size_t i = start; i < end; ++i) {
        if (i > start) window += '\n';
        window += lines[i];
      }
      const std::string range = std::to_string(start + 1) + "-" + std::to_string(end);
      return head + " The file's CURRENT text for lines " + range +
             " follows verbatim — build old_string from it rather than from memory:\n"
             "--- current lines " +
             range + " ---\n" + window + "\n--- end current lines ---";
    }
  }
  return head + " Re-read the surrounding block and retry with its exact current text.";
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

struct DecodedFile {
  std::string text;
  TextEncoding encoding = TextEncoding::Utf8;
};

// UTF-8 as it is; otherwise a legacy text that GB18030 writes back to exactly the same bytes, so
// that an edit never rewrites the parts of the file it did not touch.
std::optional<DecodedFile> decode_file(const std::filesystem::path& path, std::string_view bytes) {
  if (utf8::is_valid(bytes)) return DecodedFile{std::string(bytes), TextEncoding::Utf8};
  std::optional<std::string> text = encoding::decode_text(path, bytes);
  if (!text) return std::nullopt;
  const std::optional<std::string> again = encoding::encode(*text, TextEncoding::Gb18030);
  if (!again || *again != bytes) return std::nullopt;
  return DecodedFile{std::move(*text), TextEncoding::Gb18030};
}

// ---------------------------------------------------------------------------------------------
// The lock registry

struct LockRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> entries;

  // Drops the entries nobody holds or awaits any more. Called with `mutex` held.
  void prune() {
    std::erase_if(entries, [](const auto& entry) { return entry.second.expired(); });
  }
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

std::shared_ptr<std::mutex> path_mutex(const std::string& key) {
  LockRegistry& registry = lock_registry();
  const std::lock_guard lock(registry.mutex);
  registry.prune();
  std::weak_ptr<std::mutex>& entry = registry.entries[key];
  std::shared_ptr<std::mutex> mutex = entry.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    entry = mutex;
  }
  return mutex;
}

}  // namespace

EditPathLock::EditPathLock(const std::string& key) : mutex_(path_mutex(key)), guard_(*mutex_) {}

std::size_t edit_path_lock_count() {
  LockRegistry& registry = lock_registry();
  const std::lock_guard lock(registry.mutex);
  registry.prune();
  return registry.entries.size();
}

// ---------------------------------------------------------------------------------------------
// The tool

EditFileTool::EditFileTool() : EditFileTool(std::make_shared<world::LocalFs>()) {}

EditFileTool::EditFileTool(std::shared_ptr<const world::FileSystem> fs, const Clock& clock)
    : fs_(std::move(fs)), clock_(&clock) {}

std::string EditFileTool::name() const {
  return std::string(kEditName);
}

std::string EditFileTool::description() const {
  return std::string(kEditDescription);
}

json::Json EditFileTool::parameters_schema() const {
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["properties"] = json::Json::object();
  schema["properties"]["file_path"] =
      schema_property("string", "Path to edit (absolute, or relative to the working directory)");
  schema["properties"]["old_string"] =
      schema_property("string", "Exact text to find. Must be unique unless replace_all is true.");
  schema["properties"]["new_string"] = schema_property("string", "Replacement text.");
  schema["properties"]["replace_all"] = schema_property(
      "boolean", "Replace ALL occurrences (default false = require a unique match).");
  schema["required"] = json::Json::array({"file_path", "old_string", "new_string"});
  return schema;
}

bool EditFileTool::risk(std::string_view) const {
  return true;
}

bool EditFileTool::parallel_safe(std::string_view) const {
  return false;
}

std::string EditFileTool::always_grant_scope(std::string_view) const {
  return "";
}

ToolResult EditFileTool::execute(std::string_view arguments, const kernel::ToolContext& context) {
  auto decoded = read_edit_args(arguments);
  if (!decoded) return invalid_arguments(kEditName, decoded.error(), kEditExpected);
  const EditArgs& args = *decoded;
  if (args.old_string == args.new_string) {
    return err("edit_file: old_string and new_string are identical — nothing to change.");
  }
  if (args.old_string.empty()) {
    return err("edit_file: old_string is empty — provide the exact text fragment to replace.");
  }

  const std::filesystem::path path = resolve_path(args.file_path, context.working_dir);
  const std::string shown = capabilities::pathnorm::to_display(path);
  auto canonical = fs_->canonicalize(path);
  // Held across the final write: no other edit in this process reads the file before it is done.
  const EditPathLock lock(canonical ? canonical->native() : path.native());

  auto bytes = fs_->read_bytes(path);
  if (!bytes) return err("edit_file: cannot read " + shown + ": " + bytes.error().message);
  std::optional<DecodedFile> file = decode_file(path, *bytes);
  if (!file) {
    return err("edit_file: cannot read " + shown +
               " as UTF-8 or a supported legacy text encoding (GBK/GB18030). Convert it to UTF-8 "
               "first. The file was NOT modified.");
  }
  const std::string& text = file->text;

  // The file on disk must still be the one the edit was computed from: a writer that does not
  // take the lock (another tool, another program) must not be overwritten.
  const auto commit = [&](const std::string& edited, const std::string& success) -> ToolResult {
    auto current = fs_->read_bytes(path);
    if (!current) {
      return err("edit_file: cannot re-read " + shown +
                 " before commit: " + current.error().message + ". The file was NOT modified.");
    }
    if (*current != *bytes) {
      return err("edit_file: " + shown +
                 " changed after it was read. The file was NOT modified. Re-read it and retry the "
                 "edit against the current content.");
    }
    const std::optional<std::string> out = encoding::encode(edited, file->encoding);
    if (!out) {
      return err("edit_file: cannot re-encode the edit to " + shown +
                 "'s original encoding; the file was NOT modified. Convert it to UTF-8 first.");
    }
    if (auto written = fs_->write_bytes(path, *out); !written) {
      return err("edit_file: failed to write " + shown + ": " + written.error().message);
    }
    ToolResult result;
    result.output = success + "\n" + diff_summary(text, edited, *clock_);
    return result;
  };

  const auto [pattern, replacement, count] =
      match_line_endings(text, args.old_string, args.new_string);
  if (count > 0) {
    if (count > 1 && !args.replace_all) {
      return err("edit_file: old_string appears " + std::to_string(count) + " times in " + shown +
                 " — it must be unique. Add surrounding context to disambiguate, or set "
                 "replace_all=true. The file was NOT modified.");
    }
    if (pattern == replacement) {
      return err(
          "edit_file: old_string and new_string are identical after line-ending normalization — "
          "nothing to change.");
    }
    const std::size_t n = args.replace_all ? count : 1;
    return commit(replaced(text, pattern, replacement, args.replace_all),
                  "Edited " + shown + " (" + std::to_string(n) + " replacement" + plural(n) + ")");
  }

  if (auto fuzzy = try_normalized_replace(text, args.old_string, args.new_string, args.replace_all,
                                          trim_line)) {
    if (fuzzy->text == text) {
      return err(
          "edit_file: the fuzzy (whitespace-normalized) match produced no change — old_string "
          "and new_string differ only in whitespace.");
    }
    return commit(fuzzy->text, "Edited " + shown + " (fuzzy whitespace match, " +
                                   std::to_string(fuzzy->count) + " replacement" +
                                   plural(fuzzy->count) + ")");
  }
  if (auto loose = try_normalized_replace(text, args.old_string, args.new_string, args.replace_all,
                                          strip_interior_ws)) {
    if (loose->text == text) {
      return err("edit_file: the whitespace-insensitive match produced no change — old_string and "
                 "new_string differ only in whitespace.");
    }
    return commit(loose->text, "Edited " + shown + " (whitespace-insensitive match, " +
                                   std::to_string(loose->count) + " replacement" +
                                   plural(loose->count) + ")");
  }
  if (auto block = try_block_anchor_replace(text, args.old_string, args.new_string);
      block && *block != text) {
    return commit(*block, "Edited " + shown + " (anchored block match, 1 replacement)");
  }
  return err("edit_file: old_string not found in " + shown + ". The file was NOT modified. " +
             closest_text_hint(text, args.old_string));
}

}  // namespace vintrel::tools
