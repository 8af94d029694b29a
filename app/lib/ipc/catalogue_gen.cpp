// Build step: turns the command catalogue (commands.tsv) and the pending list
// (pending_commands.txt) into the dispatch table that catalogue.h declares, and into the table of
// cases with which the catalogue test checks every row's first required argument.
//
//   catalogue_gen commands.tsv pending_commands.txt catalogue_table.cpp catalogue_cases.inc
//
// It refuses, with the file, line and reason on standard error and exit status 1, every row that
// the dispatcher could not serve as written: a wrong column count, an unknown kind, type or
// injected letter, a malformed name or key, a repeated command or key, and a pending name that is
// not in the catalogue. A refused catalogue fails the build instead of shipping a table that
// silently differs from the file.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmake/catalogue_io.h"

namespace {

using kelvane::catalogue_io::refuse;
using kelvane::catalogue_io::split;
using kelvane::catalogue_io::write_file;

struct Arg {
  std::string key;
  std::string type;  // the ArgType enumerator
  bool optional = false;
  std::string record;
};

struct Row {
  std::string name;
  std::string kind;
  std::string owner;
  std::vector<Arg> args;
  bool raw_body = false;
  std::string result;
  std::string injected;  // C++ expression of the bits
  int line = 0;
};

constexpr std::string_view kNoAnswer = "no answer on success";

bool is_command_name(std::string_view name) {
  if (name.empty() || name.front() == '_' || name.back() == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_identifier(std::string_view text, bool upper_first) {
  if (text.empty()) return false;
  const char first = text.front();
  if (upper_first ? !(first >= 'A' && first <= 'Z') : !(first >= 'a' && first <= 'z')) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Arg parse_arg(const std::string& file, int line, const std::string& text) {
  Arg arg;
  std::string type = "text";
  std::string key = text;
  if (const auto colon = text.find(':'); colon != std::string::npos) {
    key = text.substr(0, colon);
    type = text.substr(colon + 1);
  }
  if (!key.empty() && key.back() == '?') {
    arg.optional = true;
    key.pop_back();
  }
  if (!is_identifier(key, /*upper_first=*/false))
    refuse(file, line, "bad argument key `" + key + "`");
  arg.key = key;
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"text", "Text"}, {"bool", "Bool"}, {"u16", "U16"},       {"u32", "U32"},
      {"u64", "U64"},   {"i64", "I64"},   {"number", "Number"}, {"text_list", "TextList"},
      {"json", "Json"},
  };
  if (const auto it = kTypes.find(type); it != kTypes.end()) {
    arg.type = it->second;
  } else if (type.size() > 1 && type.front() == '=') {
    arg.type = "Record";
    arg.record = type.substr(1);
  } else if (type.size() > 2 && type.front() == '[' && type.back() == ']') {
    arg.type = "RecordList";
    arg.record = type.substr(1, type.size() - 2);
  } else {
    refuse(file, line, "unknown argument type `" + type + "`");
  }
  if (!arg.record.empty() && !is_identifier(arg.record, /*upper_first=*/true)) {
    refuse(file, line, "bad record name `" + arg.record + "`");
  }
  return arg;
}

std::string injected_bits(const std::string& file, int line, const std::string& letters) {
  if (letters == "-") return "0";
  // The letters are written in this order, each at most once.
  static constexpr std::string_view kOrder = "SDTAW";
  static const char* const kBits[] = {"kInjectState", "kInjectDev", "kInjectTerminal", "kInjectApp",
                                      "kInjectWindow"};
  std::string bits;
  std::size_t next = 0;
  for (const char letter : letters) {
    const auto at = kOrder.find(letter, next);
    if (at == std::string_view::npos) {
      refuse(file, line, "bad injected values `" + letters + "` (letters of SDTAW, in that order)");
    }
    if (!bits.empty()) bits += " | ";
    bits += kBits[at];
    next = at + 1;
  }
  return "static_cast<std::uint8_t>(" + bits + ")";
}

std::vector<Row> read_catalogue(const std::string& file) {
  std::ifstream in(file);
  if (!in) refuse(file, 0, "cannot be read");
  std::vector<Row> rows;
  std::set<std::string, std::less<>> names;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.empty() || text.front() == '#') continue;
    const auto cells = split(text, '\t');
    if (cells.size() != 6) refuse(file, line, "expected 6 tab-separated columns");
    Row row;
    row.line = line;
    row.name = cells[0];
    if (!is_command_name(row.name)) refuse(file, line, "bad command name `" + row.name + "`");
    if (!names.insert(row.name).second) refuse(file, line, "command `" + row.name + "` repeated");
    if (cells[1] == "sync") {
      row.kind = "Sync";
    } else if (cells[1] == "async") {
      row.kind = "Async";
    } else if (cells[1] == "inline") {
      row.kind = "Inline";
    } else {
      refuse(file, line, "unknown kind `" + cells[1] + "`");
    }
    row.owner = cells[2];
    if (!is_command_name(row.owner)) refuse(file, line, "bad owner `" + row.owner + "`");
    if (cells[3] == "raw") {
      row.raw_body = true;
    } else if (cells[3] != "-") {
      std::set<std::string, std::less<>> keys;
      for (const std::string& part : split(cells[3], ' ')) {
        Arg arg = parse_arg(file, line, part);
        if (!keys.insert(arg.key).second) refuse(file, line, "key `" + arg.key + "` repeated");
        row.args.push_back(std::move(arg));
      }
    }
    row.result = cells[4];
    if (row.result.empty()) refuse(file, line, "empty result");
    row.injected = injected_bits(file, line, cells[5]);
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name < b.name; });
  return rows;
}

std::vector<std::string> read_pending(const std::string& file, const std::vector<Row>& rows) {
  std::ifstream in(file);
  if (!in) refuse(file, 0, "cannot be read");
  std::set<std::string, std::less<>> known;
  for (const Row& row : rows) known.insert(row.name);
  std::set<std::string> pending;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.empty() || text.front() == '#') continue;
    if (!known.contains(text))
      refuse(file, line, "`" + text + "` is not a command of the catalogue");
    if (!pending.insert(text).second) refuse(file, line, "`" + text + "` listed twice");
  }
  return {pending.begin(), pending.end()};
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string table_source(const std::vector<Row>& rows, const std::vector<std::string>& pending) {
  std::ostringstream out;
  out << "// Generated by catalogue_gen from app/lib/ipc/commands.tsv and "
         "app/lib/ipc/pending_commands.txt.\n"
         "// Do not edit: change those files instead.\n"
         "#include <algorithm>\n"
         "#include <cstdint>\n\n"
         "#include \"app/lib/ipc/catalogue.h\"\n\n"
         "namespace kelvane::ipc {\n"
         "namespace {\n\n";
  std::vector<std::size_t> first_arg;
  std::size_t arg_count = 0;
  out << "constexpr ArgSpec kArgs[] = {\n";
  for (const Row& row : rows) {
    first_arg.push_back(arg_count);
    for (const Arg& arg : row.args) {
      out << "    {" << quoted(arg.key) << ", ArgType::" << arg.type << ", "
          << (arg.optional ? "true" : "false") << ", " << quoted(arg.record) << "},\n";
      ++arg_count;
    }
  }
  if (arg_count == 0) out << "    {},\n";
  out << "};\n\n";
  out << "constexpr CommandSpec kCommands[] = {\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    out << "    {" << quoted(row.name) << ", CommandKind::" << row.kind << ", " << quoted(row.owner)
        << ", std::span<const ArgSpec>(kArgs + " << first_arg[i] << ", " << row.args.size() << "), "
        << (row.raw_body ? "true" : "false") << ", " << quoted(row.result) << ", "
        << (row.result == kNoAnswer ? "false" : "true") << ", " << row.injected << "},\n";
  }
  out << "};\n\n";
  // The lookup order: by length, then by bytes, so that a search compares bytes only with names of
  // the same length.
  std::vector<std::size_t> by_length(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) by_length[i] = i;
  std::sort(by_length.begin(), by_length.end(), [&](std::size_t a, std::size_t b) {
    const std::string& x = rows[a].name;
    const std::string& y = rows[b].name;
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  });
  out << "constexpr std::uint16_t kByLength[] = {\n";
  for (const std::size_t index : by_length) out << "    " << index << ",\n";
  out << "};\n\n";
  out << "constexpr std::string_view kPending[] = {\n";
  for (const std::string& name : pending) out << "    " << quoted(name) << ",\n";
  if (pending.empty()) out << "    \"\",\n";
  out << "};\n"
      << "constexpr std::size_t kPendingCount = " << pending.size() << ";\n\n"
      << "}  // namespace\n\n"
         "std::span<const CommandSpec> catalogue() { return kCommands; }\n\n"
         "const CommandSpec* find_command(std::string_view name) {\n"
         "  const auto* found = std::lower_bound(\n"
         "      std::begin(kByLength), std::end(kByLength), name,\n"
         "      [](std::uint16_t index, std::string_view wanted) {\n"
         "        const std::string_view have = kCommands[index].name;\n"
         "        return have.size() != wanted.size() ? have.size() < wanted.size() : have < "
         "wanted;\n"
         "      });\n"
         "  if (found == std::end(kByLength) || kCommands[*found].name != name) return nullptr;\n"
         "  return &kCommands[*found];\n"
         "}\n\n"
         "std::span<const std::string_view> pending_commands() {\n"
         "  return std::span<const std::string_view>(kPending, kPendingCount);\n"
         "}\n\n"
         "bool is_pending(std::string_view name) {\n"
         "  const auto pending = pending_commands();\n"
         "  return std::binary_search(pending.begin(), pending.end(), name);\n"
         "}\n\n"
         "}  // namespace kelvane::ipc\n";
  return out.str();
}

// One case per row that has a required front-end argument: the first such argument left out must
// be refused with exactly this text.
std::string cases_source(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "// Generated by catalogue_gen from app/lib/ipc/commands.tsv. Do not edit.\n"
         "// {command, key, the text a call without that required key is refused with}\n";
  for (const Row& row : rows) {
    const auto first = std::find_if(row.args.begin(), row.args.end(),
                                    [](const Arg& arg) { return !arg.optional; });
    if (first == row.args.end()) continue;
    const std::string text = "invalid args `" + first->key + "` for command `" + row.name +
                             "`: command " + row.name + " missing required key " + first->key;
    out << "{" << quoted(row.name) << ", " << quoted(first->key) << ", " << quoted(text) << "},\n";
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: catalogue_gen commands.tsv pending_commands.txt table.cpp cases.inc\n";
    return 2;
  }
  const std::vector<Row> rows = read_catalogue(argv[1]);
  if (rows.size() > 65535) refuse(argv[1], 0, "more rows than the lookup index holds");
  const std::vector<std::string> pending = read_pending(argv[2], rows);
  write_file(argv[3], table_source(rows, pending));
  write_file(argv[4], cases_source(rows));
  return 0;
}
