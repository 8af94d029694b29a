/*
 * Answers two questions about a source file: which symbols it defines, and what the source of a
 * named one is. Both tools check their arguments, resolve the path against the call's working
 * directory and pass the rest to `run_tool_job` as a lambda that owns its input. Inside it,
 * `parse` yields the text with its symbols, or a finished result that is returned as it is. The
 * tools keep nothing between calls, so each call reads and parses the file anew.
 */
#include "engine/capabilities/tools/codeintel/symbol_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/lang.h"
#include "engine/capabilities/codeintel/source_file.h"
#include "engine/capabilities/codeintel/symbols.h"
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;
using codeintel::Symbol;

constexpr std::string_view kFilePathDescription =
    "Path to the source file (absolute, or relative to the working directory)";

// The symbols of the file, or the answer that ends the call before any symbol is looked at.
struct Parsed {
  // The symbols' line numbers refer to exactly this text, so the two travel together and the file
  // is not read a second time.
  std::string text;
  std::vector<Symbol> symbols;
};

// Follows symlinks, so a link to a regular file counts, while a directory does not.
bool names_regular_file(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Only ENOENT counts as missing. Other failures, such as a denied permission, go on to the read,
// whose own message then says more. `errno` is looked at only after `stat` has failed.
bool names_nothing(const stdfs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// The error side holds a complete result for the model, which may be an ordinary answer and not
// just a failure.
Result<Parsed, kernel::ToolResult> parse(std::string_view tool, const stdfs::path& resolved,
                                         const std::string& shown) {
  const std::optional<codeintel::Lang> lang = codeintel::Lang::detect(resolved);
  const std::string resolved_text = utf8::decode_lossy(resolved.native());
  const auto not_found = [&] {
    return Err(err(std::string(tool) + ": cannot read " + shown + ": file not found"));
  };
  if (!lang) {
    // An existing file of an unsupported type is no error: the answer points to another tool. A
    // directory or a missing path of such a type gets the "file not found" error.
    if (names_regular_file(resolved)) {
      return Err(answer("no symbol index for " + shown +
                        " \xE2\x80\x94 no tree-sitter grammar is bundled for this file type. Read "
                        "it with read_file instead."));
    }
    return not_found();
  }
  // A source file that is not there is named as the model wrote it, like any other missing file.
  if (names_nothing(resolved)) return not_found();
  auto bytes = codeintel::read_source_file(resolved);
  if (!bytes) {
    return Err(
        err(std::string(tool) + ": cannot read " + resolved_text + ": " + bytes.error().message));
  }
  // Checked before the parser sees the bytes; a single invalid sequence refuses the whole file.
  if (!utf8::is_valid(*bytes)) {
    return Err(err(std::string(tool) + ": cannot read " + resolved_text +
                   ": stream did not contain valid UTF-8"));
  }
  // No value means that parsing failed. An empty list is a success here, and each tool deals with
  // it in its own way.
  std::optional<std::vector<Symbol>> symbols = codeintel::extract_symbols(*lang, *bytes);
  if (!symbols) return Err(err(std::string(tool) + ": failed to parse " + shown));
  return Parsed{.text = std::move(*bytes), .symbols = std::move(*symbols)};
}

// Pads to four columns and widens rather than cuts: 7 becomes three spaces and `7`, 12345 stays
// `12345`. The longest 32-bit value has ten digits, so the buffer suffices.
std::string right4(std::uint32_t value) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "%4u", value);
  return text.data();
}

// The arguments both tools start from: the resolved file and the text the model wrote.
struct FileArgs {
  stdfs::path resolved;
  std::string shown;
  // Stays empty for list_symbols, which takes no symbol.
  std::string symbol;
};

}  // namespace

std::string ListSymbolsTool::name() const {
  return "list_symbols";
}

std::string ListSymbolsTool::description() const {
  return "List the functions, classes, structs, methods and other symbols defined in a source "
         "file, each with its line range. Faster and more precise than read_file for "
         "understanding a file's structure before editing. Supports Rust, Python, JS/TS/TSX, Go, "
         "Java, C/C++, C#, HTML, PHP. Relative paths resolve against the working directory.";
}

json::Json ListSymbolsTool::parameters_schema() const {
  return object_schema({{"file_path", "string", kFilePathDescription}}, {"file_path"});
}

kernel::ToolResult ListSymbolsTool::execute(std::string_view arguments,
                                            const kernel::ToolContext& context) {
  constexpr std::string_view kExpected = R"({"file_path":"<path>"}.)";
  auto args = ToolArgs::parse(arguments, {"file_path"});
  if (!args) return invalid_arguments("list_symbols", args.error(), kExpected);
  const auto file_path = args->required<std::string>("file_path");
  // Has to come before `file_path` is used, since this is where a missing or unfit argument is
  // reported.
  if (auto status = args->status(); !status) {
    return invalid_arguments("list_symbols", status.error(), kExpected);
  }
  FileArgs call{.resolved = resolve_tool_path(file_path, context.working_dir),
                .shown = file_path,
                .symbol = {}};
  // The lambda captures neither the tool nor the context, only its own `call`, so the job does not
  // depend on how long those live.
  return run_tool_job(context, "list_symbols: task failed", [call = std::move(call)] {
    auto parsed = parse("list_symbols", call.resolved, call.shown);
    if (!parsed) return std::move(parsed).error();
    const std::vector<Symbol>& symbols = parsed->symbols;
    if (symbols.empty()) return answer("No symbols found in " + call.shown);
    std::string text =
        "Symbols in " + call.shown + " (" + std::to_string(symbols.size()) + " total):\n\n";
    for (const Symbol& symbol : symbols) {
      text += "  " + right4(symbol.start_line) + "-" + right4(symbol.end_line) + "  " +
              symbol.name + "  (" + symbol.kind + ")\n";
    }
    text += "\n[Use read_symbol to read any symbol's full source.]";
    return answer(std::move(text));
  });
}

std::string ReadSymbolTool::name() const {
  return "read_symbol";
}

std::string ReadSymbolTool::description() const {
  return "Read the complete source of a single symbol (function / class / struct / method) by "
         "name, with line numbers. More precise than read_file \xE2\x80\x94 returns exactly the "
         "symbol. Use list_symbols first to discover names. Relative paths resolve against the "
         "working directory.";
}

json::Json ReadSymbolTool::parameters_schema() const {
  return object_schema({{"file_path", "string", kFilePathDescription},
                        {"symbol", "string", "Name of the symbol to read"}},
                       {"file_path", "symbol"});
}

kernel::ToolResult ReadSymbolTool::execute(std::string_view arguments,
                                           const kernel::ToolContext& context) {
  constexpr std::string_view kExpected = R"({"file_path":"<path>","symbol":"<name>"}.)";
  auto args = ToolArgs::parse(arguments, {"file_path", "symbol"});
  if (!args) return invalid_arguments("read_symbol", args.error(), kExpected);
  FileArgs call;
  call.shown = args->required<std::string>("file_path");
  call.symbol = args->required<std::string>("symbol");
  if (auto status = args->status(); !status) {
    return invalid_arguments("read_symbol", status.error(), kExpected);
  }
  call.resolved = resolve_tool_path(call.shown, context.working_dir);
  return run_tool_job(context, "read_symbol: task failed", [call = std::move(call)] {
    auto parsed = parse("read_symbol", call.resolved, call.shown);
    if (!parsed) return std::move(parsed).error();
    const std::vector<Symbol>& symbols = parsed->symbols;
    // The match is exact, case included. If several symbols share the name, the first in the order
    // of `extract_symbols` is read.
    const auto found = std::find_if(symbols.begin(), symbols.end(),
                                    [&](const Symbol& s) { return s.name == call.symbol; });
    if (found == symbols.end()) {
      std::string names;
      // The names are listed in file-parse order and repeated if defined twice, so the model can
      // correct its call without asking list_symbols.
      for (const Symbol& symbol : symbols) {
        if (!names.empty()) names += ", ";
        names += symbol.name;
      }
      if (names.empty()) names = "(none)";
      return err("read_symbol: symbol '" + call.symbol + "' not found in " + call.shown +
                 ".\nAvailable symbols: " + names);
    }
    // The lines are views into `parsed->text`, so `parsed` must outlive the loop below, which
    // copies them into the answer.
    const std::vector<std::string_view> lines = text::split_lines(parsed->text);
    std::string text = found->name + " (" + found->kind + ") [lines " +
                       std::to_string(found->start_line) + "-" + std::to_string(found->end_line) +
                       "]:\n";
    const std::size_t last = std::min<std::size_t>(found->end_line, lines.size());
    for (std::size_t line = std::max<std::size_t>(found->start_line, 1); line <= last; ++line) {
      text += right4(static_cast<std::uint32_t>(line)) + "| ";
      text += lines[line - 1];
      text += '\n';
    }
    return answer(std::move(text));
  });
}

}  // namespace vintrel::tools
