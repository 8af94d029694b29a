// The whole inventory: every tool of the table in order, then the fact sentences.
#include "app/agent_assets/inventory/inventory.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "app/agent_assets/inventory/usage_tally.h"
#include "app/app_home/app_home.h"
#include "app/session_handoff/sources.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/text.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using vintrel::i18n::t;
using vintrel::i18n::t_format;
using vintrel::i18n::TextKey;

// One day in milliseconds: 24 × 60 × 60 × 1000.
constexpr std::int64_t kDayMs = 86'400'000;
// Limits how many projects a sentence names, both per tool and in the overlap between tools. The
// totals in those sentences still count every project.
constexpr std::size_t kListed = 5;

std::int64_t now_ms(const vintrel::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch())
      .count();
}

std::string num(std::uint64_t n) {
  return std::to_string(n);
}

std::string one_decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The divisor must not be zero; callers either test it first or replace 0 with 1. For example, 7
// and 3 give "2.3".
std::string ratio(std::uint64_t a, std::uint64_t b) {
  return one_decimal(static_cast<double>(a) / static_cast<double>(b));
}

std::string join(const std::vector<std::string>& items) {
  return vintrel::text::join(items, t(TextKey::ListSeparator));
}

std::string short_name(std::string_view key) {
  return std::string(project_short_name(key));
}

// Stands for a tool the scan never reached after a cancellation. Usage and inventory keep their
// defaults, and no references are added for it.
ToolAssets placeholder(const fs::path& home, const ToolSpec& spec) {
  ToolAssets assets;
  assets.tool = spec.tool;
  assets.display_name = spec.display_name;
  assets.home_dir = session_handoff::path_text(home / spec.home_rel);
  std::error_code ec;
  assets.installed = fs::is_directory(home / spec.home_rel, ec);
  assets.session_note = spec.session_note;
  assets.capabilities = adapter_for(spec.tool).capabilities();
  return assets;
}

// One project key summed over the installed tools. The set of tool names tells whether more than
// one tool worked on it.
struct CrossProject {
  std::string display;
  std::uint64_t sessions = 0;
  std::set<std::string, std::less<>> tools;
};

// Appends the sentences of one tool, leaving out those whose figures are zero; the span and asset
// sentences are always written. Fact ids are the tool id, a dot and the aspect, such as
// "claude.sessions".
void tool_facts(const ToolAssets& tool, std::uint64_t total_session_files,
                const std::set<std::string, std::less<>>& ambiguous, std::vector<Fact>& facts) {
  const std::string& d = tool.display_name;
  const ToolUsageStats& u = tool.usage;
  const AssetInventory& inv = tool.inventory;
  const auto id = [&](std::string_view aspect) {
    return tool.tool + "." + std::string(aspect);
  };
  if (u.session_files > 0) {
    const std::string subagents =
        u.subagent_files == 0
            ? std::string()
            : t_format(TextKey::FactSubagentClause,
                       {num(u.subagent_files), ratio(u.subagent_files, u.session_files)});
    // Whole percent, rounded down: 1 of 3 files gives 33. The shares of all tools may therefore
    // add up to less than 100.
    const std::uint64_t share =
        total_session_files == 0 ? 0 : inv.sessions.files * 100 / total_session_files;
    facts.push_back(
        {id("sessions"), t_format(TextKey::FactSessions,
                                  {d, num(u.session_files), num(u.transcript_families),
                                   num(u.fork_copies), subagents, format_size(inv.sessions.bytes),
                                   num(inv.sessions.lines), num(share)})});
    if (u.subagent_files > 0) {
      const std::string guardians =
          u.guardian_files == 0 ? std::string()
                                : t_format(TextKey::FactGuardianClause, {num(u.guardian_files)});
      facts.push_back(
          {id("delegation"), t_format(TextKey::FactDelegation,
                                      {d, num(u.subagent_files), num(u.session_files),
                                       ratio(u.subagent_files, u.session_files), guardians})});
    }
  }
  std::optional<std::string> first;
  std::optional<std::string> last;
  // Both ends are needed, and each must also convert to local time. If either fails, the sentence
  // for an unknown span is used instead.
  if (u.first_activity_ms && u.last_activity_ms) {
    first = local_time_text(*u.first_activity_ms, "%Y-%m-%d %H:%M");
    last = local_time_text(*u.last_activity_ms, "%Y-%m-%d %H:%M");
  }
  if (first && last) {
    // Counts full 24-hour periods, not calendar dates: activity from 23:00 to 01:00 the next day
    // gives 0.
    const std::int64_t days = (*u.last_activity_ms - *u.first_activity_ms) / kDayMs;
    facts.push_back(
        {id("span"), t_format(TextKey::FactSpan, {d, *first, *last, std::to_string(days)})});
  } else {
    facts.push_back({id("span"), t_format(TextKey::FactSpanUnknown, {d})});
  }
  std::size_t peak = 0;
  for (std::size_t h = 0; h < u.active_user_hours.size(); ++h) {
    // With >= a tie goes to the later hour: equal counts at 9 and 14 give 14. If all hours are
    // zero, the count at the peak is zero too and no sentence is written.
    if (u.active_user_hours[h] >= u.active_user_hours[peak]) peak = h;
  }
  if (u.active_user_hours[peak] > 0) {
    facts.push_back({id("peak"), t_format(TextKey::FactPeak, {d, std::to_string(peak)})});
  }
  // Adds up sessions per day, so a session active on three days counts three times. The same sum
  // over the days of creation is subtracted below to leave the returns to older sessions.
  std::uint64_t active_days = 0;
  for (const auto& [day, n] : u.active_sessions_by_day) active_days += n;
  std::uint64_t new_days = 0;
  for (const auto& [day, n] : u.new_sessions_by_day) new_days += n;
  if (active_days > 0) {
    // Compared before subtracting because the values are unsigned; more new than active days would
    // otherwise wrap to a huge number.
    const std::uint64_t revisit = active_days > new_days ? active_days - new_days : 0;
    // Active days can exist without a counted main session; the 1 keeps the ratio from dividing by
    // zero.
    const std::uint64_t sessions = u.session_files == 0 ? 1 : u.session_files;
    // Adding half the divisor rounds to the nearest percent. With 3 active and 1 new, revisit is 2
    // and (200 + 1) / 3 gives 67, where plain division would give 66.
    const std::uint64_t revisit_share = (revisit * 100 + active_days / 2) / active_days;
    facts.push_back(
        {id("continuity"),
         t_format(TextKey::FactContinuity,
                  {d, num(u.session_files), ratio(active_days, sessions), num(active_days),
                   num(u.session_files), num(revisit_share), num(revisit), num(active_days)})});
  }
  if (u.session_files > 0) {
    facts.push_back({id("length"), t_format(TextKey::FactLength, {d, num(u.session_lines_median),
                                                                  num(u.session_lines_max)})});
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < u.projects.size() && i < kListed; ++i) {
      const ProjectShare& p = u.projects[i];
      // The note is added when another project key shortens to the same name, so the reader
      // doesn't take the two for one.
      const std::string_view note =
          ambiguous.contains(short_name(p.project)) ? t(TextKey::FactProjectAmbiguous) : "";
      listed.push_back(t_format(TextKey::FactProjectEntry, {p.project, note, num(p.sessions)}));
    }
    facts.push_back({id("projects"),
                     t_format(TextKey::FactProjects, {d, num(u.projects.size()), join(listed)})});
  }
  facts.push_back({id("assets"),
                   t_format(TextKey::FactAssets, {d, num(inv.skills.files), num(inv.commands.files),
                                                  num(inv.configs.files)})});
}

}  // namespace

fs::path app_support_dir(const fs::path& user_home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value isn't absolute, so it is passed over just like an unset variable.
  if (config != nullptr && fs::path(config).is_absolute()) return fs::path(config);
  return user_home / ".config";
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so very large sizes stay in TB with a growing number. 1536 bytes
  // become 1.5 KB without entering the loop.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return one_decimal(value) + " " + std::string(kUnits[unit]);
}

// Runs in two passes. The first gathers totals and project keys over all installed tools; only
// then can the sentences of each tool be written, since they need the overall file count and the
// set of ambiguous names.
std::vector<Fact> build_facts(const std::vector<ToolAssets>& tools) {
  std::vector<const ToolAssets*> installed;
  for (const ToolAssets& tool : tools) {
    if (tool.installed) installed.push_back(&tool);
  }
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  // Maps each short name to the full keys behind it. Two or more keys under one name make that
  // name ambiguous.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> keys_by_short;
  std::map<std::string, CrossProject, std::less<>> cross;
  std::vector<std::string> names;
  for (const ToolAssets* tool : installed) {
    names.push_back(tool->display_name);
    total_files += tool->inventory.sessions.files;
    total_bytes += tool->inventory.sessions.bytes;
    for (const ProjectShare& share : tool->usage.projects) {
      keys_by_short[short_name(share.project)].insert(share.project);
      // An entry that already exists is left as it is, so the display text comes from the first
      // tool that has the project, while sessions and tools add up.
      auto [it, inserted] = cross.try_emplace(share.project, CrossProject{share.display, 0, {}});
      it->second.sessions += share.sessions;
      it->second.tools.insert(tool->display_name);
    }
  }
  std::set<std::string, std::less<>> ambiguous;
  for (const auto& [name, keys] : keys_by_short) {
    if (keys.size() >= 2) ambiguous.insert(name);
  }

  std::vector<Fact> facts;
  facts.push_back({"overview.tools",
                   t_format(TextKey::FactToolsInstalled, {num(installed.size()), join(names)})});
  facts.push_back({"overview.sessions", t_format(TextKey::FactSessionFiles,
                                                 {num(total_files), format_size(total_bytes)})});
  // Holds pointers into `cross`, which must not be changed or destroyed while this list is in use.
  std::vector<std::pair<std::string, const CrossProject*>> shared;
  for (const auto& [key, project] : cross) {
    if (project.tools.size() >= 2) shared.emplace_back(key, &project);
  }
  if (!shared.empty()) {
    // Most sessions first, then by key, so the same figures always give the same sentence.
    std::stable_sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
      if (a.second->sessions != b.second->sessions) return a.second->sessions > b.second->sessions;
      return a.first < b.first;
    });
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < shared.size() && i < kListed; ++i) {
      const std::string name = short_name(shared[i].first);
      // An ambiguous name is shown together with its full key, otherwise two different projects
      // would read alike.
      labels.push_back(ambiguous.contains(name)
                           ? t_format(TextKey::FactOverlapAmbiguous, {shared[i].first, name})
                           : shared[i].second->display);
    }
    facts.push_back({"overview.project_overlap",
                     t_format(TextKey::FactProjectOverlap, {num(shared.size()), join(labels)})});
  }
  for (const ToolAssets* tool : installed) tool_facts(*tool, total_files, ambiguous, facts);
  return facts;
}

AgentAssetsSnapshot scan_home(const std::optional<fs::path>& user_home, const vintrel::Clock& clock,
                              ScanObserver& observer) {
  AgentAssetsSnapshot snapshot;
  // Without a home folder the snapshot holds no tools and no facts, only the time.
  if (!user_home) {
    snapshot.scanned_at_ms = now_ms(clock);
    return snapshot;
  }
  const fs::path app_support = app_support_dir(*user_home);
  const std::vector<ToolSpec> specs = tool_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ToolScan tool = scan_tool_in(*user_home, app_support, specs[i], snapshot.asset_refs, observer);
    snapshot.tools.push_back(std::move(tool.assets));
    if (tool.cancelled) {
      snapshot.cancelled = true;
      // Fills up the rest of the table, so the snapshot has one entry for each tool, in table
      // order, even after a cancellation.
      for (std::size_t j = i + 1; j < specs.size(); ++j) {
        snapshot.tools.push_back(placeholder(*user_home, specs[j]));
      }
      break;
    }
  }
  // Built after a cancelled scan as well, from the figures gathered so far.
  snapshot.facts = build_facts(snapshot.tools);
  // Read once the work is done, so the time marks the end of the scan, not its start.
  snapshot.scanned_at_ms = now_ms(clock);
  return snapshot;
}

AgentAssetsSnapshot scan() {
  // Nothing cancels the scan of a command: it runs to its end.
  ScanObserver observer;
  return scan_home(app_home::home_dir(), vintrel::Clock::real(), observer);
}

}  // namespace kelvane::agent_assets
