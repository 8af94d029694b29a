#include "app/session_handoff/sources.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/source_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_duplicates.h"
#include "engine/toolkit/percent_encode.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;
using vintrel::text::fill_text;

constexpr std::array<std::string_view, 5> kRefFields = {"tool", "source_path", "session_id", "role",
                                                        "project_hint"};
constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

std::string two(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string date_time_text(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                           unsigned minute, unsigned second) {
  std::string out = two(static_cast<unsigned>(year / 100)) + two(static_cast<unsigned>(year % 100));
  out +=
      '-' + two(month) + '-' + two(day) + 'T' + two(hour) + ':' + two(minute) + ':' + two(second);
  return out;
}

// Reads `count` decimal digits at `at`, advancing it.
std::optional<unsigned> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, std::string_view one_of) {
  if (at >= text.size() || one_of.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<sqlite::Connection, sqlite::Error> open_uri(const fs::path& path, bool immutable) {
  std::string uri = "file:" + vintrel::text::percent_encode(path.string()) + "?mode=ro";
  if (immutable) uri += "&immutable=1";
  VINTREL_TRY(sqlite::Connection db,
              sqlite::Connection::open(uri, sqlite::kOpenReadOnly | sqlite::kOpenUri));
  VINTREL_TRY_VOID(db.set_busy_timeout(kBusyTimeout));
  return db;
}

// Touches the schema, which is where a read-only connection first needs the write-ahead log's
// shared memory.
Result<void, sqlite::Error> probe(sqlite::Connection& db) {
  VINTREL_TRY(sqlite::Statement statement, db.prepare("SELECT count(*) FROM sqlite_master"));
  VINTREL_TRY(bool row, statement.step());
  (void)row;
  return {};
}

std::string open_failed(const fs::path& path, const sqlite::Error& error) {
  return fill_text("Open Kelvane database failed:{}:{}", {path.string(), error.message});
}

void collect_jsonl_files_in(const fs::path& dir, std::vector<fs::path>& out,
                            std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!visited.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path& entry = it->path();
    std::error_code status_error;
    if (it->is_directory(status_error)) {
      collect_jsonl_files_in(entry, out, visited);
      continue;
    }
    if (entry.extension() == ".jsonl") out.push_back(entry);
  }
}

}  // namespace

std::optional<std::string_view> normalize_source_id(std::string_view tool) {
  const std::string lowered = vintrel::text::ascii_lower(vintrel::utf8::trim(tool));
  for (const std::string_view id : SUPPORTED_TOOLS) {
    if (lowered == id) return id;
  }
  return std::nullopt;
}

std::string unsupported_tool_error(std::string_view tool) {
  std::string supported;
  for (const std::string_view id : SUPPORTED_TOOLS) {
    if (!supported.empty()) supported += " / ";
    supported += id;
  }
  return fill_text("暂不支持 {} 的会话接力包（当前支持 {}）", {tool, supported});
}

json::Json to_json(const SessionSourceRef& ref) {
  json::Json out = json::Json::object();
  out["tool"] = ref.tool;
  out["source_path"] = ref.source_path;
  out["session_id"] = ref.session_id;
  out["role"] = ref.role;
  out["project_hint"] = json::or_null(ref.project_hint);
  return out;
}

Result<SessionSourceRef, std::string> source_ref_from_json(const json::Json& value) {
  std::array<const json::Json*, 5> fields{};
  if (value.is_array()) {
    if (value.size() != kRefFields.size()) {
      return Err(
          fill_text("invalid length {}, expected 5 elements", {std::to_string(value.size())}));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < kRefFields.size(); ++i)
      fields[i] = find_member(value, kRefFields[i]);
  } else {
    return Err(std::string("invalid type: expected struct SessionSourceRef"));
  }
  SessionSourceRef ref;
  std::array<std::string*, 4> required = {&ref.tool, &ref.source_path, &ref.session_id, &ref.role};
  for (std::size_t i = 0; i < required.size(); ++i) {
    if (fields[i] == nullptr) return Err(fill_text("missing field `{}`", {kRefFields[i]}));
    if (!fields[i]->is_string()) {
      return Err(fill_text("invalid type for `{}`: expected a string", {kRefFields[i]}));
    }
    *required[i] = fields[i]->get<std::string>();
  }
  if (fields[4] != nullptr && !fields[4]->is_null()) {
    if (!fields[4]->is_string()) {
      return Err(std::string("invalid type for `project_hint`: expected a string"));
    }
    ref.project_hint = fields[4]->get<std::string>();
  }
  return ref;
}

Result<SessionSourceRef, std::string> source_ref_from_text(std::string_view text) {
  for (const json::DuplicateKey& repeated : json::duplicate_keys(text)) {
    if (repeated.object_path != "$") continue;
    for (const std::string_view field : kRefFields) {
      // The error names the key as "duplicate field `key` at ..."; only the reference's own keys
      // matter.
      if (repeated.error.message.starts_with("duplicate field `" + std::string(field) + "`")) {
        return Err(fill_text("duplicate field `{}`", {field}));
      }
    }
  }
  const json::Json value = json::parse_or_discarded(text);
  if (value.is_discarded()) return Err(std::string("invalid JSON"));
  return source_ref_from_json(value);
}

json::Json to_json(const SessionSummary& summary) {
  // A summary opens with the five keys of the reference it stands for.
  json::Json out = to_json(source_ref_of(summary));
  out["title"] = json::or_null(summary.title);
  out["updated_ms"] = json::or_null(summary.updated_ms);
  out["wire_bytes"] = summary.wire_bytes;
  out["wire_lines"] = json::or_null(summary.wire_lines);
  out["model"] = json::or_null(summary.model);
  out["provider"] = json::or_null(summary.provider);
  return out;
}

SessionSourceRef source_ref_of(const SessionSummary& summary) {
  return {summary.tool, summary.source_path, summary.session_id, summary.role,
          summary.project_hint};
}

std::string path_text(const fs::path& path) {
  return vintrel::utf8::decode_lossy(path.native());
}

std::string kelvane_source_path(const fs::path& db, std::string_view id) {
  return path_text(db) + "#sessions/" + std::string(id);
}

std::string zcode_source_path(const fs::path& db, std::string_view id) {
  return path_text(db) + "#session/" + std::string(id);
}

std::optional<std::uint64_t> count_lines(const fs::path& path) {
  auto reader = LineReader::open(path);
  if (!reader) return std::nullopt;
  std::uint64_t lines = 0;
  while (true) {
    auto piece = reader->next();
    if (!piece) return std::nullopt;
    if (!*piece) return lines;
    ++lines;
  }
}

std::optional<std::int64_t> file_mtime_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::optional<std::string> ms_to_rfc3339(std::int64_t ms) {
  std::int64_t days = ms / kMsPerDay;
  std::int64_t in_day = ms % kMsPerDay;
  if (in_day < 0) {
    in_day += kMsPerDay;
    --days;
  }
  const Civil date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  const auto millis = static_cast<unsigned>(in_day % 1000);
  const auto seconds = static_cast<unsigned>(in_day / 1000);
  std::string out = date_time_text(date.year, date.month, date.day, seconds / 3600,
                                   seconds / 60 % 60, seconds % 60);
  if (millis != 0) {
    out += '.';
    out += static_cast<char>('0' + millis / 100);
    out += two(millis % 100);
  }
  out += "+00:00";
  return out;
}

std::optional<std::int64_t> rfc3339_to_ms(std::string_view text) {
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, "-")) return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || *month < 1 || *month > 12 || !expect(text, at, "-")) return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (!expect(text, at, "Tt ")) return std::nullopt;
  const auto hour = digits(text, at, 2);
  if (!hour || *hour > 23 || !expect(text, at, ":")) return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || *minute > 59 || !expect(text, at, ":")) return std::nullopt;
  const auto second = digits(text, at, 2);
  if (!second || *second > 60) return std::nullopt;  // 60: a leap second
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t fraction_digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++fraction_digits) {
      if (fraction_digits < 3) millis = millis * 10 + (text[at] - '0');
    }
    if (fraction_digits == 0) return std::nullopt;
    for (; fraction_digits < 3; ++fraction_digits) millis *= 10;
  }
  std::int64_t offset_minutes = 0;
  if (!expect(text, at, "Zz")) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    const auto offset_hours = digits(text, at, 2);
    if (!offset_hours || *offset_hours > 23 || !expect(text, at, ":")) return std::nullopt;
    const auto offset_mins = digits(text, at, 2);
    if (!offset_mins || *offset_mins > 59) return std::nullopt;
    offset_minutes = sign * static_cast<std::int64_t>(*offset_hours * 60 + *offset_mins);
  }
  if (at != text.size()) return std::nullopt;
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 +
                               *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

std::string local_now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string out =
      date_time_text(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                     static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                     static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  out += two(static_cast<unsigned>(magnitude / 3600)) + ':' +
         two(static_cast<unsigned>(magnitude / 60 % 60));
  return out;
}

std::optional<std::string> project_hint_from_dir(std::string_view dir) {
  const std::string_view trimmed = vintrel::utf8::trim(dir);
  if (trimmed.empty()) return std::nullopt;
  // The last component as a path library sees it: a trailing slash names no further component.
  std::string_view rest = trimmed;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (!last.empty() && last != "." && last != ".." && vintrel::utf8::is_valid(last)) {
    return std::string(last);
  }
  std::string_view stripped = trimmed;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) {
    stripped.remove_suffix(1);
  }
  return std::string(stripped);
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

bool has_subagents_component(const fs::path& path) {
  for (const fs::path& component : path) {
    if (vintrel::text::ascii_iequals(path_text(component), "subagents")) return true;
  }
  return false;
}

std::optional<std::string> json_str_field(const json::Json& value, std::string_view key) {
  const std::string* text = find_string(value, key);
  return text == nullptr ? std::nullopt : std::optional<std::string>(*text);
}

std::optional<std::string> json_time_field(const json::Json& value, std::string_view key) {
  const json::Json* member = find_member(value, key);
  if (member == nullptr) return std::nullopt;
  if (member->is_number_unsigned()) {
    // An unsigned value above the largest signed one is not a time.
    const auto value = member->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return ms_to_rfc3339(static_cast<std::int64_t>(value));
  }
  if (member->is_number_integer()) return ms_to_rfc3339(member->get<std::int64_t>());
  return std::nullopt;
}

void collect_jsonl_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::set<std::pair<dev_t, ino_t>> visited;
  collect_jsonl_files_in(dir, out, visited);
}

std::vector<fs::directory_entry> list_folder(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) return entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    entries.push_back(*it);
  }
  return entries;
}

std::optional<std::string> utf8_stem(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!vintrel::utf8::is_valid(stem)) return std::nullopt;
  return stem;
}

std::optional<std::string> utf8_file_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (!vintrel::utf8::is_valid(name)) return std::nullopt;
  return name;
}

// True when the database's write-ahead log and its shared-memory file both lie beside it: its
// owner has it open (or left both behind), and a reader joins those files instead of making them.
bool owner_log_present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::path(path.string() + "-wal"), error) &&
         fs::exists(fs::path(path.string() + "-shm"), error);
}

// This program's own store, which the handoff lists as one source among the others: its log
// files are ours to make, and it may be written while it is read, which an immutable connection
// must never see.
bool is_own_store(const fs::path& path) {
  std::error_code error;
  return fs::equivalent(path, app_home::app_data_dir() / "kelvane.db", error);
}

Result<sqlite::Connection, sqlite::Error> open_readonly_connection(const fs::path& path) {
  // A reader of a database in write-ahead-log mode creates its "-wal" and "-shm" files when they
  // are missing, in the other program's folder. Without them there is no log to read, so the file
  // is read as it lies (immutable: nothing is written beside it). With them, only a reader that
  // takes part in the log sees what the owner committed there, and it creates nothing.
  const bool immutable = !owner_log_present(path) && !is_own_store(path);
  VINTREL_TRY(sqlite::Connection db, open_uri(path, immutable));
  if (immutable) return db;
  auto probed = probe(db);
  // SQLITE_CANTOPEN, or SQLITE_READONLY (8) with its extended codes: the shared memory could not
  // be set up.
  constexpr int kReadOnlyCode = 8;
  const bool no_shared_memory = !probed && (probed.error().kind == sqlite::ErrorKind::CantOpen ||
                                            (probed.error().code & 0xFF) == kReadOnlyCode);
  if (!no_shared_memory) return db;
  // SQLite could not set up the write-ahead log's shared memory beside the file (a folder we may
  // not write, a file of another user): read the file as it lies instead. SQLite 3.40 reads most
  // such files by itself (heap memory in place of the shared file); this covers the rest.
  return open_uri(path, true);
}

Result<sqlite::Connection, std::string> open_readonly_db(const fs::path& path) {
  auto db = open_readonly_connection(path);
  if (!db) return Err(open_failed(path, db.error()));
  return std::move(*db);
}

}  // namespace kelvane::session_handoff
