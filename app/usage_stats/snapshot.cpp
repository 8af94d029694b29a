#include "app/usage_stats/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "engine/toolkit/utf8.h"

namespace kelvane::usage_stats {
namespace {

using vintrel::Err;
using vintrel::Result;

// "%Y-%m-%d" of the local date of `ms`.
std::string local_date(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[16];
  const std::size_t size = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, size);
}

// "%Y-%m-%d" of the local date `days` days before the local date of `now`.
std::string date_before(std::int64_t now, std::uint32_t days) {
  const std::time_t seconds = static_cast<std::time_t>(now / 1000 - (now % 1000 < 0 ? 1 : 0));
  std::tm local{};
  (void)::localtime_r(&seconds, &local);
  const std::chrono::year_month_day today{
      std::chrono::year(local.tm_year + 1900),
      std::chrono::month(static_cast<unsigned>(local.tm_mon) + 1),
      std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  const std::chrono::year_month_day day{std::chrono::sys_days(today) - std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  return text;
}

struct Rows {
  std::vector<TurnRow> turns;
  std::vector<ChatSendRow> sends;
  std::vector<std::int64_t> tool_calls;  // the start of each tool call of the window
  bool has_chat_events = false;
};

// Whether the table exists; any failure counts as no.
bool table_exists(sqlite::Connection& db, std::string_view name) {
  auto query = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!query || !query->bind_text(1, name)) return false;
  auto found = query->step();
  return found && *found;
}

// The turns since `turns_from` and the chat sends since `sends_from`; none when the file cannot be
// opened or holds neither table.
Result<std::optional<Rows>, sqlite::Error>
read_rows(const std::filesystem::path& path, std::int64_t turns_from, std::int64_t sends_from) {
  // The file is never made here: one that is missing was looked for before.
  auto opened = sqlite::Connection::open(path, sqlite::kOpenReadWrite);
  if (!opened) return std::optional<Rows>();
  sqlite::Connection db = std::move(*opened);
  if (!db.set_busy_timeout(std::chrono::seconds(5))) return std::optional<Rows>();
  const bool has_turns = table_exists(db, "turn_telemetry");
  Rows rows;
  rows.has_chat_events = table_exists(db, "chat_event_telemetry");
  if (!has_turns && !rows.has_chat_events) return std::optional<Rows>();
  if (has_turns) {
    VINTREL_TRY(auto query, db.prepare("SELECT session_id, started_at, COALESCE(model, ''), "
                                       "input_tokens, output_tokens FROM turn_telemetry "
                                       "WHERE started_at >= ?1"));
    VINTREL_TRY_VOID(query.bind_int(1, turns_from));
    while (true) {
      VINTREL_TRY(const bool more, query.step());
      if (!more) break;
      VINTREL_TRY(TurnRow row, read_turn_row(query));
      rows.turns.push_back(std::move(row));
    }
  }
  if (rows.has_chat_events) {
    VINTREL_TRY(auto query, db.prepare("SELECT session_id, started_at FROM chat_event_telemetry "
                                       "WHERE kind = 'chat_send' AND started_at >= ?1"));
    VINTREL_TRY_VOID(query.bind_int(1, sends_from));
    while (true) {
      VINTREL_TRY(const bool more, query.step());
      if (!more) break;
      VINTREL_TRY(ChatSendRow row, read_chat_send_row(query));
      rows.sends.push_back(std::move(row));
    }
  }
  if (table_exists(db, "tool_telemetry")) {
    VINTREL_TRY(auto query, db.prepare("SELECT started_at FROM tool_telemetry "
                                       "WHERE started_at >= ?1"));
    VINTREL_TRY_VOID(query.bind_int(1, sends_from));
    while (true) {
      VINTREL_TRY(const bool more, query.step());
      if (!more) break;
      VINTREL_TRY(const std::int64_t started_at, query.int_at(0));
      rows.tool_calls.push_back(started_at);
    }
  }
  return std::optional<Rows>(std::move(rows));
}

std::uint64_t tokens_of(const TurnRow& turn) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(turn.input_tokens, 0)) +
         static_cast<std::uint64_t>(std::max<std::int64_t>(turn.output_tokens, 0));
}

// 0 for a day without tokens, else 1 to 4 by its share of the busiest day.
std::uint8_t level_of(std::uint64_t tokens, std::uint64_t busiest) {
  if (tokens == 0 || busiest == 0) return 0;
  const double share = static_cast<double>(tokens) / static_cast<double>(busiest);
  if (share <= 0.25) return 1;
  if (share <= 0.5) return 2;
  if (share <= 0.75) return 3;
  return 4;
}

// A model name of white space alone counts as no name.
std::string model_name(const std::string& stored) {
  const bool blank = vintrel::utf8::trim(stored).empty();
  return blank ? std::string(kUnknownModel) : stored;
}

void fill(UsageStatsSnapshot& out, const Rows& rows, std::int64_t now) {
  std::set<std::string> sessions;
  std::set<std::string> active;  // local dates with activity in the range
  std::map<std::string, std::uint64_t> per_model;
  std::map<std::string, std::uint64_t> per_day;  // every turn read, for the heatmap
  std::map<std::pair<std::string, std::string>, std::uint64_t> per_day_model;
  std::map<std::string, DailyActivity> per_day_activity;
  std::uint64_t range_turns = 0;

  for (const TurnRow& turn : rows.turns) {
    const std::string date = local_date(turn.started_at);
    per_day[date] += tokens_of(turn);
    if (turn.started_at < out.window_start_ms) continue;
    ++range_turns;
    const std::string model = model_name(turn.model);
    out.tokens += tokens_of(turn);
    sessions.insert(turn.session_id);
    per_model[model] += tokens_of(turn);
    per_day_model[{date, model}] += tokens_of(turn);
    ++per_day_activity[date].turns;
  }
  for (const std::int64_t started_at : rows.tool_calls) {
    ++per_day_activity[local_date(started_at)].tool_calls;
  }
  for (const auto& [key, tokens] : per_day_model) active.insert(key.first);
  std::uint64_t range_sends = 0;
  for (const ChatSendRow& send : rows.sends) {
    ++range_sends;
    sessions.insert(send.session_id);
    active.insert(local_date(send.started_at));
  }
  out.session_count = sessions.size();
  out.active_days = active.size();
  out.message_count = rows.has_chat_events ? range_sends : range_turns;

  // Days counted back from today while they are active and not before the watermark; only days
  // of the range are active, so the streak never exceeds the range.
  for (std::uint32_t day = 0; day < kMaxStreakDays; ++day) {
    if (window_start_ms(now, day) < out.watermark_ms) break;
    if (!active.contains(date_before(now, day))) break;
    ++out.streak_days;
  }

  if (!per_model.empty()) {
    // The most tokens; among equals the name greatest in byte order (the map's last).
    const auto top =
        std::max_element(per_model.rbegin(), per_model.rend(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    const std::uint64_t percent =
        out.tokens == 0 ? 0 : (top->second * 100 + out.tokens / 2) / out.tokens;
    out.top_model = TopModel{.model = top->first, .percent = static_cast<std::uint32_t>(percent)};
  }

  std::uint64_t busiest = 0;
  for (const auto& [date, tokens] : per_day) busiest = std::max(busiest, tokens);
  for (std::uint32_t day = kHeatmapDays; day-- > 0;) {
    DayActivity entry{.date = date_before(now, day)};
    if (const auto found = per_day.find(entry.date); found != per_day.end()) {
      entry.tokens = found->second;
    }
    entry.level = level_of(entry.tokens, busiest);
    out.heatmap.push_back(std::move(entry));
  }
  for (auto& [key, tokens] : per_day_model) {
    out.daily_by_model.push_back(
        DailyModelTokens{.date = key.first, .model = key.second, .tokens = tokens});
  }
  for (auto& [date, day] : per_day_activity) {
    day.date = date;
    out.daily_activity.push_back(std::move(day));
  }
}

}  // namespace

Result<UsageStatsSnapshot, std::string> snapshot_at(const std::filesystem::path& db,
                                                    std::uint32_t range_days, std::int64_t now_ms) {
  if (range_days != 7 && range_days != 30) {
    return Err(vintrel::i18n::t_format(vintrel::i18n::TextKey::UsageRangeInvalid,
                                       {std::to_string(range_days)}));
  }
  VINTREL_TRY(const std::int64_t watermark, ensure_watermark());
  UsageStatsSnapshot out{.range_days = range_days, .watermark_ms = watermark};
  out.window_start_ms = std::max(window_start_ms(now_ms, range_days - 1), watermark);
  Rows rows;
  std::error_code missing;
  if (std::filesystem::exists(db, missing)) {
    // The turns from the heatmap's first day (or the range's, were it longer), the chat sends
    // from the range's.
    const std::int64_t turns_from = std::max(std::min(window_start_ms(now_ms, range_days - 1),
                                                      window_start_ms(now_ms, kHeatmapDays - 1)),
                                             watermark);
    auto read = read_rows(db, turns_from, out.window_start_ms);
    if (!read) return Err(std::move(read).error().message);
    if (*read) rows = std::move(**read);
  }
  fill(out, rows, now_ms);
  return out;
}

}  // namespace kelvane::usage_stats
