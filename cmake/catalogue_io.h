// What the build's catalogue generators share (app/lib/ipc/catalogue_gen.cpp,
// app/frontend_events/events_gen.cpp): refusing a catalogue with its file, line and reason,
// splitting a row into its cells, and writing a generated file. Header-only, for small programs
// of the build that link nothing.
//
// clang-format off
//   const std::vector<std::string> cells = catalogue_io::split(text, '\t');
//   if (cells.size() != 5) catalogue_io::refuse(file, line, "expected 5 tab-separated columns");
//   catalogue_io::write_if_changed(output, source);
// clang-format on
#pragma once

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::catalogue_io {

// Stops the generator with status 1: a refused catalogue fails the build.
[[noreturn]] inline void refuse(const std::string& file, int line, const std::string& reason) {
  std::cerr << file << ":" << line << ": " << reason << "\n";
  std::exit(1);
}

// The parts of `text` between separators; a trailing separator gives a last, empty part.
inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

inline void write_file(const std::string& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) refuse(file, 0, "cannot be written");
}

// Rewritten only when it changes, so that the files that include it are not compiled again.
inline void write_if_changed(const std::string& file, const std::string& content) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream present;
  present << in.rdbuf();
  if (in && present.str() == content) return;
  in.close();
  write_file(file, content);
}

}  // namespace kelvane::catalogue_io
