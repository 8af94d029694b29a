/*
 * Renders a source text as an outline: a header, the lines that look like imports, then one line
 * per extracted symbol. Symbols come from `extract_symbols`, while the text shown for them is
 * taken from the split lines through their 1-based line numbers. Nothing is returned unless at
 * least one symbol was found, so an outline never consists of imports alone.
 */
#include "engine/capabilities/codeintel/skeleton.h"

#include <array>
#include <vector>

#include "engine/capabilities/codeintel/symbols.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::codeintel {
namespace {

constexpr std::string_view kHeader =
    "[File skeleton: {} lines, {} symbols in {}. Jump to any symbol with "
    "read_file(file_path=\"{}\", offset, limit) using the offset/limit shown on its line \u2014 do "
    "NOT guess ranges. Or read_symbol(file_path=\"{}\", symbol=\"<name>\").]\n";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kMaxLineChars = 2000;

// A line that, without its indentation, begins with one of these is an import line.
constexpr std::array<std::string_view, 6> kImportPrefixes = {
    "use ", "import ", "from ", "#include", "package ", "require",
};

// The test is purely textual and knows no language. The space within a prefix such as "use "
// matters: "user = 1" is not taken for an import.
bool is_import_line(std::string_view line) {
  const std::string_view body = utf8::trim_start(line);
  for (const std::string_view prefix : kImportPrefixes) {
    if (body.starts_with(prefix)) return true;
  }
  return false;
}

// "{:>6}| ": a 1-based line number right-aligned in six columns, then the bar.
void append_line_number(std::string& out, std::uint32_t line) {
  const std::string number = std::to_string(line);
  // The number 42 gets four spaces in front; one with more than six digits is written in full and
  // shifts the bar.
  if (number.size() < 6) out.append(6 - number.size(), ' ');
  out += number;
  out += "| ";
}

}  // namespace

std::optional<std::string> skeleton(const std::filesystem::path& path, std::string_view text,
                                    std::string_view display_path) {
  const std::optional<Lang> lang = Lang::detect(path);
  if (!lang) return std::nullopt;
  const std::optional<std::vector<Symbol>> symbols = extract_symbols(*lang, text);
  if (!symbols || symbols->empty()) return std::nullopt;

  const std::vector<std::string_view> lines = text::split_lines(text);
  std::string out =
      text::fill_text(kHeader, {std::to_string(lines.size()), std::to_string(symbols->size()),
                                display_path, display_path, display_path});

  bool any_import = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_import_line(lines[i])) continue;
    append_line_number(out, static_cast<std::uint32_t>(i + 1));
    out += utf8::trim_end(lines[i]);
    out += '\n';
    any_import = true;
  }
  // The blank line separates imports from symbols, so it is left out when there were no imports.
  if (any_import) out += '\n';

  for (const Symbol& symbol : *symbols) {
    std::string_view first = symbol.name;
    // A start line outside the text would index past `lines`, so the symbol's name is shown
    // instead.
    if (symbol.start_line >= 1 && symbol.start_line <= lines.size()) {
      first = utf8::trim_end(lines[symbol.start_line - 1]);
    }
    const std::uint32_t limit =
        symbol.end_line < symbol.start_line ? 1 : symbol.end_line - symbol.start_line + 1;
    const std::string start = std::to_string(symbol.start_line);
    append_line_number(out, symbol.start_line);
    // The length is counted in characters rather than bytes, so the cut does not fall inside a
    // multi-byte UTF-8 sequence.
    if (utf8::char_count(first) > kMaxLineChars) {
      out += utf8::take_chars(first, kMaxLineChars);
      out += kEllipsis;
    } else {
      out += first;
    }
    out += "  // L" + start + "-" + std::to_string(symbol.end_line) + " \u2192 offset=" + start +
           ", limit=" + std::to_string(limit) + "\n";
  }
  return out;
}

}  // namespace vintrel::codeintel
