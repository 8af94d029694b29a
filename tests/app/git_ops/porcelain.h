// `git status --porcelain=v2 -z` read back into its parts, as the tests' oracle for the statuses
// libgit2 reports.
//
//   const Porcelain seen = parse_porcelain(git(repo, {"status", "--porcelain=v2", "--branch",
//   "-z"})); for (const PorcelainEntry& entry : seen.entries) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/session/checkpoint_paths.h"

namespace kelvane::git_ops::testing {

struct PorcelainEntry {
  char kind = '1';  // '1' changed, '2' renamed or copied, 'u' unmerged, '?' untracked, '!' ignored
  char x = '.';     // the index's change ("XY"), '.' for none
  char y = '.';     // the working tree's change
  std::string path;
  std::string original;  // the former path of a '2' entry
};

struct Porcelain {
  std::string oid;   // "# branch.oid": the commit id, or "(initial)"
  std::string head;  // "# branch.head": the branch, or "(detached)"
  std::optional<std::string> upstream;
  std::optional<int> ahead;
  std::optional<int> behind;
  std::vector<PorcelainEntry> entries;
};

// The text after the `skip`-th blank of `record`.
inline std::string after_fields(const std::string& record, int skip) {
  std::size_t at = 0;
  for (int i = 0; i < skip; ++i) at = record.find(' ', at) + 1;
  return record.substr(at);
}

inline Porcelain parse_porcelain(std::string_view output) {
  Porcelain seen;
  const std::vector<std::string> records = vintrel::session::nul_records(output);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& record = records[i];
    if (record.starts_with("# branch.oid ")) seen.oid = after_fields(record, 2);
    if (record.starts_with("# branch.head ")) seen.head = after_fields(record, 2);
    if (record.starts_with("# branch.upstream ")) seen.upstream = after_fields(record, 2);
    if (record.starts_with("# branch.ab ")) {
      const std::string counts = after_fields(record, 2);  // "+1 -2"
      seen.ahead = std::stoi(counts.substr(1, counts.find(' ') - 1));
      seen.behind = std::stoi(counts.substr(counts.find('-') + 1));
    }
    if (record[0] == '#') continue;
    PorcelainEntry entry;
    entry.kind = record[0];
    if (entry.kind == '?' || entry.kind == '!') {
      entry.path = record.substr(2);
    } else {
      entry.x = record[2];
      entry.y = record[3];
      entry.path = after_fields(record, entry.kind == '1' ? 8 : entry.kind == '2' ? 9 : 10);
      if (entry.kind == '2') entry.original = records[++i];
    }
    seen.entries.push_back(std::move(entry));
  }
  return seen;
}

}  // namespace kelvane::git_ops::testing
