// Build step: turns the front-end event catalogue (events.tsv) into event_names.h, the C++ names
// of the events and the table of what the display sidecar does with each.
//
//   events_gen events.tsv event_names.h
//
// It refuses, with the file, line and reason on standard error and exit status 1, every row the
// page and the sidecar could not agree on as written: a wrong column count, a malformed or
// repeated name, two names that would give one C++ constant, an unknown form, sidecar value or
// payload type, a malformed or repeated payload key, and a bare event that claims a sidecar. A
// refused catalogue fails the build instead of shipping names that differ from the file.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmake/catalogue_io.h"

namespace {

using kelvane::catalogue_io::refuse;
using kelvane::catalogue_io::split;
using kelvane::catalogue_io::write_if_changed;

struct Row {
  std::string name;
  std::string constant;  // kAgentTextDelta
  std::string emitter;
  bool agent = false;
  std::string sidecar;  // the Sidecar enumerator
  std::string payload;
};

bool lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Lowercase words joined by "-", ":" or "/": "agent-text-delta", "menu:check-update",
// "session-continuity://progress".
bool is_event_name(std::string_view name) {
  if (name.empty() || !lower_or_digit(name.front()) || !lower_or_digit(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return lower_or_digit(c) || c == '-' || c == ':' || c == '/'; });
}

// "agent-text-delta" gives kAgentTextDelta: every word capitalised, the separators left out.
std::string constant_of(std::string_view name) {
  std::string constant = "k";
  bool word_start = true;
  for (const char c : name) {
    if (!lower_or_digit(c)) {
      word_start = true;
      continue;
    }
    constant += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return constant;
}

bool is_key(std::string_view key) {
  if (key.empty() || !((key.front() >= 'a' && key.front() <= 'z') || key.front() == '_')) {
    return false;
  }
  return std::all_of(key.begin(), key.end(), [](char c) {
    return lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

bool is_record(std::string_view name) {
  if (name.empty() || name.front() < 'A' || name.front() > 'Z') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return lower_or_digit(c) || (c >= 'A' && c <= 'Z'); });
}

bool is_type(std::string_view type) {
  static const std::set<std::string, std::less<>> kScalars = {
      "text", "bool", "u16", "u32", "u64", "i64", "number", "text_list", "json"};
  if (type.ends_with("|null")) type.remove_suffix(5);
  if (kScalars.contains(type)) return true;
  if (type.size() > 1 && type.front() == '=') return is_record(type.substr(1));
  if (type.size() > 2 && type.front() == '[' && type.back() == ']') {
    return is_record(type.substr(1, type.size() - 2));
  }
  return false;
}

void check_payload(const std::string& file, int line, const std::string& payload) {
  if (payload.empty()) refuse(file, line, "empty payload (\"-\" for the empty object)");
  if (payload == "-" || payload == "null" || payload == "*" || payload == ":text") return;
  std::set<std::string, std::less<>> keys;
  for (const std::string& member : split(payload, ' ')) {
    std::string key = member;
    std::string type = "text";
    if (const auto colon = member.find(':'); colon != std::string::npos) {
      key = member.substr(0, colon);
      type = member.substr(colon + 1);
    }
    if (!key.empty() && key.back() == '?') key.pop_back();
    if (!is_key(key)) refuse(file, line, "bad payload key `" + key + "`");
    if (!is_type(type)) refuse(file, line, "unknown type `" + type + "` of key `" + key + "`");
    if (!keys.insert(key).second) refuse(file, line, "key `" + key + "` repeated");
  }
}

std::vector<Row> read_catalogue(const std::string& file) {
  std::ifstream in(file);
  if (!in) refuse(file, 0, "cannot be read");
  std::vector<Row> rows;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> constants;
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    if (text.empty() || text.front() == '#') continue;
    const std::vector<std::string> cells = split(text, '\t');
    if (cells.size() != 5) refuse(file, line, "expected 5 tab-separated columns");
    Row row;
    row.name = cells[0];
    if (!is_event_name(row.name)) refuse(file, line, "bad event name `" + row.name + "`");
    if (!names.insert(row.name).second) refuse(file, line, "event `" + row.name + "` repeated");
    row.constant = constant_of(row.name);
    if (!constants.insert(row.constant).second) {
      refuse(file, line, "`" + row.name + "` gives the C++ name " + row.constant + " of another");
    }
    row.emitter = cells[1];
    if (row.emitter.empty()) refuse(file, line, "empty emitter");
    if (cells[2] != "agent" && cells[2] != "bare") {
      refuse(file, line, "unknown form `" + cells[2] + "` (agent or bare)");
    }
    row.agent = cells[2] == "agent";
    if (cells[3] == "recorded") {
      row.sidecar = "Recorded";
    } else if (cells[3] == "streamed") {
      row.sidecar = "Streamed";
    } else if (cells[3] == "-") {
      row.sidecar = "Never";
    } else {
      refuse(file, line, "unknown sidecar value `" + cells[3] + "` (recorded, streamed or -)");
    }
    if (!row.agent && row.sidecar != "Never") {
      refuse(file, line, "a bare event never reaches the display sidecar: its sidecar is -");
    }
    check_payload(file, line, cells[4]);
    row.payload = cells[4];
    rows.push_back(std::move(row));
  }
  if (rows.empty()) refuse(file, line, "no events");
  return rows;
}

std::string header_source(const std::vector<Row>& rows) {
  std::ostringstream out;
  out << "// Generated by events_gen from app/frontend_events/events.tsv. Do not edit: change that "
         "file.\n"
         "//\n"
         "// The names of the front-end events, and what the display sidecar does with each:\n"
         "//\n"
         "//   sink.frontend_event({std::string(frontend_events::kAgentStarted), payload}, id, "
         "dir);\n"
         "//   if (event.event_type == frontend_events::kAgentTurnComplete) ...\n"
         "#pragma once\n\n"
         "#include <array>\n"
         "#include <cstdint>\n"
         "#include <string_view>\n\n"
         "namespace kelvane::frontend_events {\n\n";
  for (const Row& row : rows) {
    out << "// " << (row.agent ? "agent" : "bare") << ", from " << row.emitter << ": "
        << row.payload << "\n"
        << "inline constexpr std::string_view " << row.constant << " = \"" << row.name << "\";\n";
  }
  out << "\n"
         "// What the display sidecar does with an event: keeps it (Recorded), never keeps it\n"
         "// (Streamed: the running text and the body stand for it), or never sees it (Never).\n"
         "enum class Sidecar : std::uint8_t { Recorded, Streamed, Never };\n\n"
         "struct EventSpec {\n"
         "  std::string_view name;\n"
         "  bool agent;  // in the agent envelope, through a session's event sink\n"
         "  Sidecar sidecar;\n"
         "};\n\n"
         "inline constexpr std::array<EventSpec, "
      << rows.size() << "> kCatalogue = {{\n";
  for (const Row& row : rows) {
    out << "    {" << row.constant << ", " << (row.agent ? "true" : "false")
        << ", Sidecar::" << row.sidecar << "},\n";
  }
  out << "}};\n\n"
         "// The catalogue's row of `name`; null for a name it does not hold.\n"
         "[[nodiscard]] constexpr const EventSpec* find_event(std::string_view name) {\n"
         "  for (const EventSpec& spec : kCatalogue) {\n"
         "    if (spec.name == name) return &spec;\n"
         "  }\n"
         "  return nullptr;\n"
         "}\n\n"
         "}  // namespace kelvane::frontend_events\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: events_gen events.tsv event_names.h\n";
    return 2;
  }
  write_if_changed(argv[2], header_source(read_catalogue(argv[1])));
  return 0;
}
