// The figures of one tool's main sessions as they are met, shared by the session-file walk and the
// database scans: lines and their buckets, the activity span, days and hours, and the projects.
// `finish` works out the median and the project list once every session is in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agent_assets/inventory/inventory.h"

namespace kelvane::agent_assets {

// A time in milliseconds since the epoch as local time in a strftime `format`; none outside the
// representable range.
[[nodiscard]] std::optional<std::string> local_time_text(std::int64_t ms, const char* format);

class UsageTally {
 public:
  ToolUsageStats& usage() { return usage_; }

  // A main session of `lines` lines (`bucket_lines` decides its length bucket).
  void add_main_session(std::uint64_t lines, std::int64_t bucket_lines);
  void extend_span(std::int64_t ms);
  // The session began at `ms`: one more new session on its local day.
  void add_new_session(std::int64_t ms);
  void add_active_day(const std::string& day, std::uint64_t bytes, std::uint64_t lines);
  void add_user_hour(int hour);
  void count_project(ProjectIdentity identity);

  // The median, the families' fork copies and the project list (top 20, most sessions first);
  // `merge_flattened` folds top-folder groups into the one known path they flatten to.
  void finish(bool merge_flattened);

 private:
  ToolUsageStats usage_;
  std::vector<std::uint64_t> main_lines_;
  std::map<std::string, std::pair<ProjectIdentity, std::uint64_t>, std::less<>> projects_;
};

}  // namespace kelvane::agent_assets
