/*
 * Supplies what a usage snapshot is built from and the JSON it is sent as. The watermark is
 * settled through a small settings file, local midnights are worked out through the C library's
 * time zone rules, and the row readers turn a statement's current row into a record. A finished
 * snapshot is then copied field by field into JSON. Nothing is cached in memory, so each call
 * reads the file or the time zone afresh.
 */
#include "app/usage_stats/usage_stats.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/app_home/settings_file.h"
#include "engine/toolkit/json.h"

namespace kelvane::usage_stats {
namespace {

using vintrel::json::Json;

constexpr std::string_view kFileName = "usage_stats.json";
constexpr std::string_view kWatermarkKey = "watermark_ms";

// The stored config; none when the text is not JSON, not an object, or lacks an integer
// watermark.
std::optional<UsageStatsConfig> parse_config(std::string_view text) {
  const Json stored = vintrel::json::parse_or_discarded(text);
  if (!stored.is_object()) return std::nullopt;
  const auto watermark = stored.find(kWatermarkKey);
  if (watermark == stored.end() || !watermark->is_number_integer()) return std::nullopt;
  // A value above INT64_MAX would not survive the conversion to a signed integer below, so
  // 9223372036854775807 is kept and 9223372036854775808 is refused.
  if (watermark->is_number_unsigned() &&
      watermark->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return UsageStatsConfig{.watermark_ms = watermark->get<std::int64_t>()};
}

// Writes under the same key that parse_config looks up, so the text made here reads back as the
// same config.
std::string config_text(const UsageStatsConfig& config) {
  Json out = Json::object();
  out[kWatermarkKey] = config.watermark_ms;
  return vintrel::json::dump_pretty(out);
}

// The instant whose local time is 00:00:00 of `date`, when exactly one instant has it.
std::optional<std::time_t> unique_local_midnight(std::chrono::year_month_day date) {
  std::optional<std::time_t> found;
  // The wall time is tried as standard time and as daylight time, because around a clock change
  // the two readings can be different instants. The reading that does not apply normally lands an
  // hour off and fails the check below.
  for (const int dst : {0, 1}) {
    std::tm wall{};
    wall.tm_year = static_cast<int>(date.year()) - 1900;
    wall.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    wall.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    wall.tm_isdst = dst;
    const std::time_t instant = std::mktime(&wall);
    std::tm back{};
    // mktime may shift a wall time that does not exist, so the instant is converted back and
    // compared with the requested date instead of being taken as it comes.
    if (instant == static_cast<std::time_t>(-1) || ::localtime_r(&instant, &back) == nullptr) {
      continue;
    }
    const bool midnight =
        back.tm_year == static_cast<int>(date.year()) - 1900 &&
        back.tm_mon + 1 == static_cast<int>(static_cast<unsigned>(date.month())) &&
        back.tm_mday == static_cast<int>(static_cast<unsigned>(date.day())) && back.tm_hour == 0 &&
        back.tm_min == 0 && back.tm_sec == 0;
    // Both readings may give the same instant, which counts once. Only a second, different
    // midnight makes the date ambiguous.
    if (!midnight || (found && *found == instant)) continue;
    if (found) return std::nullopt;  // doubled
    found = instant;
  }
  return found;
}

// The token columns: NULL or anything that is not an integer counts as 0.
std::int64_t tokens_at(const sqlite::Statement& row, int column) {
  auto value = row.int_at(column);
  return value ? *value : 0;
}

}  // namespace

vintrel::Result<std::int64_t, std::string> ensure_watermark() {
  const std::filesystem::path file = app_home::app_data_dir() / kFileName;
  if (const auto text = settings_file::read_text(file)) {
    // A stored 0 returns without a write, so the file is replaced only when it is missing,
    // unreadable as a config or holds another number: a stored 5 is overwritten with 0.
    if (const auto stored = parse_config(*text); stored && stored->watermark_ms == 0) return 0;
  }
  // A damaged file is read as absent and replaced; nothing is moved aside.
  auto written = settings_file::replace(file, config_text(UsageStatsConfig{}),
                                        [](std::string_view) { return true; });
  if (!written) return vintrel::Err(std::move(written).error());
  return 0;
}

std::int64_t window_start_ms(std::int64_t now, std::uint32_t days) {
  // Division truncates toward zero, so a negative remainder takes one more second off to round
  // down: -1 ms becomes second -1, not 0, while -1000 ms stays at -1.
  std::time_t seconds = static_cast<std::time_t>(now / 1000 - (now % 1000 < 0 ? 1 : 0));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) {
    // A time that cannot be converted falls back to the system clock's current date.
    seconds = std::time(nullptr);
    (void)::localtime_r(&seconds, &local);
  }
  const std::chrono::year_month_day today{
      std::chrono::year(local.tm_year + 1900),
      std::chrono::month(static_cast<unsigned>(local.tm_mon) + 1),
      std::chrono::day(static_cast<unsigned>(local.tm_mday))};
  // Subtracting calendar days instead of multiples of 86400 seconds keeps the result right across
  // days of 23 or 25 hours. From 3 March 2025, 6 days back is 25 February.
  const std::chrono::year_month_day start{std::chrono::sys_days(today) - std::chrono::days(days)};
  const std::optional<std::time_t> midnight = unique_local_midnight(start);
  // As the lower bound of a query, this leaves out everything before `now`.
  if (!midnight) return now;
  return static_cast<std::int64_t>(*midnight) * 1000;
}

namespace {

// An array of one object per record, its members set by `fill` in their order.
template <class Record, class Fill>
Json array_of(const std::vector<Record>& records, Fill fill) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  Json out = Json::array();
  for (const Record& record : records) {
    Json entry = Json::object();
    fill(record, entry);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Json to_json(const UsageStatsSnapshot& snapshot) {
  Json out = Json::object();
  out["range_days"] = snapshot.range_days;
  out["watermark_ms"] = snapshot.watermark_ms;
  out["window_start_ms"] = snapshot.window_start_ms;
  out["tokens"] = snapshot.tokens;
  out["session_count"] = snapshot.session_count;
  out["message_count"] = snapshot.message_count;
  out["active_days"] = snapshot.active_days;
  out["streak_days"] = snapshot.streak_days;
  if (snapshot.top_model) {
    Json top = Json::object();
    top["model"] = snapshot.top_model->model;
    top["percent"] = snapshot.top_model->percent;
    out["top_model"] = std::move(top);
  } else {
    // The key is written even without a model, so a reader finds the same set of keys in every
    // snapshot.
    out["top_model"] = nullptr;
  }
  out["heatmap"] = array_of(snapshot.heatmap, [](const DayActivity& day, Json& entry) {
    entry["date"] = day.date;
    entry["tokens"] = day.tokens;
    entry["level"] = day.level;
  });
  out["daily_by_model"] =
      array_of(snapshot.daily_by_model, [](const DailyModelTokens& day, Json& entry) {
        entry["date"] = day.date;
        entry["model"] = day.model;
        entry["tokens"] = day.tokens;
      });
  out["daily_activity"] =
      array_of(snapshot.daily_activity, [](const DailyActivity& day, Json& entry) {
        entry["date"] = day.date;
        entry["turns"] = day.turns;
        entry["tool_calls"] = day.tool_calls;
      });
  return out;
}

// Columns are read by position, so the order here must follow the SELECT. Its COALESCE has already
// turned a NULL model into empty text, and an error in the first three columns ends the read at
// once.
vintrel::Result<TurnRow, sqlite::Error> read_turn_row(const sqlite::Statement& row) {
  VINTREL_TRY(std::string session_id, row.text_at(0));
  VINTREL_TRY(const std::int64_t started_at, row.int_at(1));
  VINTREL_TRY(std::string model, row.text_at(2));
  return TurnRow{.session_id = std::move(session_id),
                 .started_at = started_at,
                 .model = std::move(model),
                 .input_tokens = tokens_at(row, 3),
                 .output_tokens = tokens_at(row, 4)};
}

vintrel::Result<ChatSendRow, sqlite::Error> read_chat_send_row(const sqlite::Statement& row) {
  VINTREL_TRY(std::string session_id, row.text_at(0));
  VINTREL_TRY(const std::int64_t started_at, row.int_at(1));
  return ChatSendRow{.session_id = std::move(session_id), .started_at = started_at};
}

vintrel::Result<std::int64_t, sqlite::Error> read_turn_count(const sqlite::Statement& row) {
  return row.int_at(0);
}

}  // namespace kelvane::usage_stats
