#include "app/usage_stats/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <utility>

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
  bool has_chat_events = false;
};

Result<bool, sqlite::Error> has_table(sqlite::Connection& db, std::string_view name) {
  VINTREL_TRY(auto query,
              db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
  VINTREL_TRY_VOID(query.bind_text(1, name));
  return query.step();
}

// The turns and chat sends since `from`.
Result<Rows, sqlite::Error> read_rows(const std::filesystem::path& path, std::int64_t from) {
  VINTREL_TRY(auto db, sqlite::Connection::open(path, sqlite::kOpenReadOnly));
  Rows rows;
  VINTREL_TRY(const bool has_turns, has_table(db, "turn_telemetry"));
  if (has_turns) {
    VINTREL_TRY(auto query, db.prepare("SELECT session_id, started_at, COALESCE(model, ''), "
                                       "input_tokens, output_tokens FROM turn_telemetry "
                                       "WHERE started_at >= ?1"));
    VINTREL_TRY_VOID(query.bind_int(1, from));
    while (true) {
      VINTREL_TRY(const bool more, query.step());
      if (!more) break;
      VINTREL_TRY(TurnRow row, read_turn_row(query));
      rows.turns.push_back(std::move(row));
    }
  }
  VINTREL_TRY(rows.has_chat_events, has_table(db, "chat_event_telemetry"));
  if (rows.has_chat_events) {
    VINTREL_TRY(auto query, db.prepare("SELECT session_id, started_at FROM chat_event_telemetry "
                                       "WHERE kind = 'chat_send' AND started_at >= ?1"));
    VINTREL_TRY_VOID(query.bind_int(1, from));
    while (true) {
      VINTREL_TRY(const bool more, query.step());
      if (!more) break;
      VINTREL_TRY(ChatSendRow row, read_chat_send_row(query));
      rows.sends.push_back(std::move(row));
    }
  }
  return rows;
}

std::uint64_t tokens_of(const TurnRow& turn) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(turn.input_tokens, 0)) +
         static_cast<std::uint64_t>(std::max<std::int64_t>(turn.output_tokens, 0));
}

// 0 for a day without tokens, else 1 to 4 by its share of the busiest day.
std::uint8_t level_of(std::uint64_t tokens, std::uint64_t busiest) {
  if (tokens == 0 || busiest == 0) return 0;
  const std::uint64_t quarters = (tokens * 4 + busiest - 1) / busiest;
  return static_cast<std::uint8_t>(std::clamp<std::uint64_t>(quarters, 1, 4));
}

void fill(UsageStatsSnapshot& out, const Rows& rows, std::int64_t now) {
  std::set<std::string> sessions;
  std::set<std::string> active;  // local dates with activity in the window
  std::set<std::string> ever;    // local dates with activity since the streak's start
  std::map<std::string, std::uint64_t> per_model;
  std::map<std::string, std::uint64_t> per_day;
  std::map<std::pair<std::string, std::string>, std::uint64_t> per_day_model;
  const std::int64_t heatmap_start =
      std::max(window_start_ms(now, kHeatmapDays - 1), out.watermark_ms);
  std::uint64_t window_turns = 0;

  for (const TurnRow& turn : rows.turns) {
    const std::string date = local_date(turn.started_at);
    ever.insert(date);
    if (turn.started_at >= heatmap_start) per_day[date] += tokens_of(turn);
    if (turn.started_at < out.window_start_ms) continue;
    ++window_turns;
    const std::string model = turn.model.empty() ? std::string(kUnknownModel) : turn.model;
    out.tokens += tokens_of(turn);
    sessions.insert(turn.session_id);
    active.insert(date);
    per_model[model] += tokens_of(turn);
    per_day_model[{date, model}] += tokens_of(turn);
  }
  std::uint64_t window_sends = 0;
  for (const ChatSendRow& send : rows.sends) {
    const std::string date = local_date(send.started_at);
    ever.insert(date);
    if (send.started_at < out.window_start_ms) continue;
    ++window_sends;
    sessions.insert(send.session_id);
    active.insert(date);
  }
  out.session_count = sessions.size();
  out.active_days = active.size();
  out.message_count = rows.has_chat_events ? window_sends : window_turns;

  for (std::uint32_t day = 0; day < kMaxStreakDays && ever.contains(date_before(now, day)); ++day) {
    ++out.streak_days;
  }

  if (!per_model.empty()) {
    // The most tokens; among equals the first name in byte order.
    const auto top =
        std::max_element(per_model.begin(), per_model.end(),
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
    const std::int64_t streak_start =
        std::max(window_start_ms(now_ms, kMaxStreakDays - 1), watermark);
    auto read = read_rows(db, streak_start);
    if (!read) return Err(std::move(read).error().message);
    rows = std::move(*read);
  }
  fill(out, rows, now_ms);
  return out;
}

}  // namespace kelvane::usage_stats
