/*
 * Accumulates one tool's usage figures and closes them at the end. The add, extend and count calls
 * update totals as sessions arrive, while line counts and project groups are held aside. `finish`
 * turns those into the median and the ranked project list, and derives fork copies from
 * transcript_families, which the caller sets through `usage()` beforehand.
 */
#include "app/agent_assets/inventory/usage_tally.h"

#include <algorithm>

namespace kelvane::agent_assets {
namespace {

constexpr std::size_t kMaxProjects = 20;

// Folds only ASCII letters; other bytes, such as those of accented letters in UTF-8, must match
// exactly.
bool iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

void UsageTally::add_main_session(std::uint64_t lines, std::int64_t bucket_lines) {
  usage_.session_files += 1;
  usage_.session_lines_max = std::max(usage_.session_lines_max, lines);
  // Upper limits are exclusive: 99 lines fall in bucket 0, 100 in bucket 1, 1000 in bucket 2 and
  // 10000 in bucket 3.
  const std::size_t bucket = bucket_lines < 100     ? 0
                             : bucket_lines < 1000  ? 1
                             : bucket_lines < 10000 ? 2
                                                    : 3;
  usage_.length_buckets[bucket] += 1;
  main_lines_.push_back(lines);
}

void UsageTally::extend_span(std::int64_t ms) {
  usage_.first_activity_ms =
      usage_.first_activity_ms ? std::min(*usage_.first_activity_ms, ms) : ms;
  usage_.last_activity_ms = usage_.last_activity_ms ? std::max(*usage_.last_activity_ms, ms) : ms;
}

void UsageTally::add_new_session(std::int64_t ms) {
  if (auto day = local_day(ms)) usage_.new_sessions_by_day[*day] += 1;
}

void UsageTally::add_active_day(const std::string& day, std::uint64_t bytes, std::uint64_t lines) {
  usage_.active_sessions_by_day[day] += 1;
  usage_.active_session_bytes_by_day[day] += bytes;
  usage_.active_session_lines_by_day[day] += lines;
}

void UsageTally::add_user_hour(int hour) {
  // The range check protects the array index.
  if (hour >= 0 && hour < 24) usage_.active_user_hours[static_cast<std::size_t>(hour)] += 1;
}

void UsageTally::count_project(ProjectIdentity identity) {
  const std::string key = identity.key();
  // The key is copied before the identity is moved. For a known key the stored identity stays and
  // only the count grows.
  auto [it, inserted] = projects_.try_emplace(key, std::move(identity), 0);
  it->second.second += 1;
}

void UsageTally::finish(bool merge_flattened) {
  if (!main_lines_.empty()) {
    std::sort(main_lines_.begin(), main_lines_.end());
    // With an even number of sessions this takes the upper middle: 10, 20, 30, 40 gives 30.
    usage_.session_lines_median = main_lines_[main_lines_.size() / 2];
  }
  // The counts are unsigned, so the comparison prevents wrapping. Ten files in seven families give
  // three copies.
  usage_.fork_copies = usage_.session_files > usage_.transcript_families
                           ? usage_.session_files - usage_.transcript_families
                           : 0;
  if (merge_flattened) {
    std::vector<std::string> known;
    // Keys are collected first because the folding loop erases from the map.
    std::vector<std::string> fallbacks;
    for (const auto& [key, entry] : projects_) {
      if (entry.first.path) {
        known.push_back(*entry.first.path);
      } else {
        fallbacks.push_back(key);
      }
    }
    for (const std::string& key : fallbacks) {
      std::vector<const std::string*> candidates;
      for (const std::string& path : known) {
        if (iequal(flatten_project_path(path), key)) candidates.push_back(&path);
      }
      // With no match, or several paths flattening to the same text, the group stays separate
      // instead of being guessed.
      if (candidates.size() != 1) continue;
      const auto fallback = projects_.find(key);
      const std::uint64_t count = fallback->second.second;
      projects_.erase(fallback);
      // Relies on a project with a path being stored under that path as its key.
      projects_.find(*candidates.front())->second.second += count;
    }
  }
  usage_.projects.clear();
  for (const auto& [key, entry] : projects_) {
    usage_.projects.push_back(ProjectShare{key, entry.first.name, entry.first.path, entry.second});
  }
  std::stable_sort(usage_.projects.begin(), usage_.projects.end(),
                   [](const ProjectShare& a, const ProjectShare& b) {
                     if (a.sessions != b.sessions) return a.sessions > b.sessions;
                     return a.project < b.project;
                   });
  // Cut only after folding and sorting, so merged counts decide who stays.
  if (usage_.projects.size() > kMaxProjects) usage_.projects.resize(kMaxProjects);
}

}  // namespace kelvane::agent_assets
