// The walk over line-oriented session files: each file streamed once, line by line, with its
// digest computed on the way.
#include <ctime>
#include <limits>
#include <set>
#include <utility>

#include "app/agent_assets/inventory/inventory.h"
#include "app/agent_assets/inventory/usage_tally.h"
#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/sources.h"
#include "engine/capabilities/digest.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

// How often, in lines, a long file looks at the cancellation flag.
constexpr std::uint64_t kCancelCheckLines = 512;
// Integer times at or above this magnitude are milliseconds already; below it, seconds.
constexpr std::int64_t kMillisecondsFrom = 10'000'000'000;

// Turns epoch milliseconds into broken-down local time for the day, hour and text helpers. It
// yields none when the seconds do not fit std::time_t or localtime_r rejects them, so callers must
// handle a missing value.
std::optional<std::tm> local_tm(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  // Division truncates toward zero, so times before 1970 need rounding down to the second they
  // fall in: -1500 gives -1 with remainder -500, corrected to -2.
  if (ms % 1000 < 0) seconds -= 1;
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm out{};
  if (::localtime_r(&t, &out) == nullptr) return std::nullopt;
  return out;
}

// A missing key and a value of another type both come back as none, so a number or null under the
// key never counts as text.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The event time of a line: the first present time member decides.
std::optional<std::int64_t> event_time(const Json& object) {
  // The order is a priority. The first key that exists settles the result even when its value is
  // unusable: a null "timestamp" beside a good "ts" gives none, and the caller then does not count
  // the line as an event.
  for (const std::string_view key : {"timestamp", "time", "created_at", "ts", "iso"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_string()) return session_handoff::rfc3339_to_ms(it->get_ref<const std::string&>());
    std::int64_t v = 0;
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      // A larger unsigned value would turn negative in the signed cast below, so it is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      v = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      v = it->get<std::int64_t>();
    } else {
      // Fractions, booleans, null and nested values are not read as times.
      return std::nullopt;
    }
    // 1,700,000,000 lies below the limit and is scaled to 1,700,000,000,000, while
    // 1,700,000,000,000 is returned as it stands. The test covers both signs, and because only
    // smaller magnitudes reach the multiplication, it cannot overflow.
    const bool milliseconds = v >= kMillisecondsFrom || v <= -kMillisecondsFrom;
    if (milliseconds) return v;
    return v * 1000;
  }
  return std::nullopt;
}

// The earliest line that supplies a value wins; later lines with a different value leave the slot
// alone, and a none never fills it.
void keep_first(std::optional<std::string>& slot, std::optional<std::string> value) {
  if (!slot && value) slot = std::move(value);
}

// The subagent kind of a "session_meta" payload: source.subagent as text, or source.subagent.other.
std::optional<std::string> subagent_kind_of(const Json& payload) {
  const auto source = payload.find("source");
  if (source == payload.end() || !source->is_object()) return std::nullopt;
  const auto subagent = source->find("subagent");
  if (subagent == source->end()) return std::nullopt;
  if (subagent->is_string()) return subagent->get<std::string>();
  if (subagent->is_object()) return text_of(*subagent, "other");
  return std::nullopt;
}

// Folds one timed line into the scan. Identity fields are gathered into locals first, with the
// payload of a "session_meta" line filling gaps, and then offered to keep_first, so the file's
// first value for each field stays.
void read_event(const Json& object, std::int64_t time, const SessionAdapter& adapter,
                SessionFileScan& scan) {
  const std::optional<std::string> type = text_of(object, "type");
  std::optional<std::string> session_id = text_of(object, "uuid");
  // The fallback applies only when "uuid" is absent. A "uuid" that is present but not text leaves
  // the id empty here, and only a session_meta payload can still supply it.
  if (!object.contains("uuid")) session_id = text_of(object, "session_id");
  std::optional<std::string> cwd = text_of(object, "cwd");
  std::optional<std::string> forked_from;
  std::optional<std::string> thread_source;
  std::optional<std::string> parent_thread;
  std::optional<std::string> subagent_kind;
  const auto payload = object.find("payload");
  if (type == "session_meta" && payload != object.end() && payload->is_object()) {
    // Members at the top level take precedence over the same facts in the payload.
    if (!session_id) session_id = text_of(*payload, "id");
    forked_from = text_of(*payload, "forked_from_id");
    if (!cwd) cwd = text_of(*payload, "cwd");
    thread_source = text_of(*payload, "thread_source");
    parent_thread = text_of(*payload, "parent_thread_id");
    subagent_kind = subagent_kind_of(*payload);
  }
  scan.envelope_events += 1;
  // Lines need not be in time order, so both ends are tracked by minimum and maximum instead of
  // taking the first and last line.
  scan.first_ms = scan.first_ms ? std::min(*scan.first_ms, time) : time;
  scan.last_ms = scan.last_ms ? std::max(*scan.last_ms, time) : time;
  keep_first(scan.session_id, std::move(session_id));
  keep_first(scan.forked_from_id, std::move(forked_from));
  keep_first(scan.cwd, std::move(cwd));
  keep_first(scan.thread_source, std::move(thread_source));
  keep_first(scan.parent_thread_id, std::move(parent_thread));
  keep_first(scan.subagent_kind, std::move(subagent_kind));
  if (adapter.is_user_event(object)) {
    if (auto hour = local_hour(time)) scan.user_hours.insert(*hour);
  }
  if (auto day = local_day(time)) scan.days.insert(*day);
  if (type) scan.event_types[*type] += 1;
}

enum class FileEnd { complete, read_failed, cancelled };

// Streams one file into `scan`, returning how it ended. Counts in `scan` are partial unless the
// result is complete, and the digest is set only then.
FileEnd read_session_file(const fs::path& path, const SessionAdapter& adapter,
                          const ScanObserver& observer, SessionFileScan& scan) {
  auto reader = session_handoff::LineReader::open(path);
  if (!reader) return FileEnd::read_failed;
  vintrel::capabilities::Sha256 digest;
  // The callback has to be registered before the first read so that the digest covers the bytes
  // from the beginning. It refers to the local `digest`, which is declared after the reader and
  // used only inside this function.
  reader->feed_bytes_to([&](std::string_view bytes) { digest.update(bytes); });
  while (true) {
    auto piece = reader->next();
    // Two levels of emptiness: an empty outer result is a read failure, an empty inner one is the
    // end of the file.
    if (!piece) return FileEnd::read_failed;
    if (!*piece) break;
    const std::string_view line = **piece;
    scan.lines += 1;
    if (scan.lines % kCancelCheckLines == 0 && observer.is_cancelled()) return FileEnd::cancelled;
    // Invalid UTF-8 is counted and skipped before the text reaches the JSON parser.
    if (!vintrel::utf8::is_valid(line)) {
      scan.corrupt_lines += 1;
      continue;
    }
    const std::string_view trimmed = vintrel::utf8::trim_end(line);
    const Json value = vintrel::json::parse_or_discarded(trimmed);
    // Blank lines, including whitespace-only ones, count as corrupt just like unparsable JSON.
    if (value.is_discarded() || trimmed.empty()) {
      scan.corrupt_lines += 1;
      continue;
    }
    // Valid JSON that is not an object, or an object without a usable time, adds to the line count
    // but is neither corrupt nor an event.
    if (!value.is_object()) continue;
    const std::optional<std::int64_t> time = event_time(value);
    if (!time) continue;
    read_event(value, *time, adapter, scan);
  }
  scan.sha256 = digest.finish_hex();
  return FileEnd::complete;
}

std::string path_text(const fs::path& path) {
  return session_handoff::path_text(path);
}

// A main session kept for family grouping after the walk. `input` is none when the file could not
// be read, and such a file still takes part in the grouping.
struct FamilyEntry {
  SessionRef ref;
  std::optional<FamilyInput> input;
};

}  // namespace

// The counters grow before the callback runs, so the reported totals include the file just
// handled. They live in the observer and keep adding up across calls.
void report_progress(ScanObserver& observer, const fs::path& path, std::uint64_t size) {
  observer.files_seen += 1;
  observer.bytes_seen += size;
  observer.on_progress(ScanProgress{path_text(path), observer.files_seen, observer.bytes_seen});
}

std::optional<std::string> local_time_text(std::int64_t ms, const char* format) {
  const auto tm = local_tm(ms);
  if (!tm) return std::nullopt;
  char text[64];
  // strftime returns 0 when the result does not fit the 64 bytes, and the buffer is then
  // unspecified, so nothing is read from it.
  if (std::strftime(text, sizeof text, format, &*tm) == 0) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> local_day(std::int64_t ms) {
  return local_time_text(ms, "%Y-%m-%d");
}

std::optional<int> local_hour(std::int64_t ms) {
  const auto tm = local_tm(ms);
  if (!tm) return std::nullopt;
  return tm->tm_hour;
}

// Walks the tool's session folders, reads each discovered file once, and feeds the results to
// three places: the asset list, the session totals and the usage tally. Families and the tally's
// closing figures need the complete set of files and are worked out after the loop.
SessionScan scan_sessions(const fs::path& tool_home, const ToolSpec& spec,
                          const SessionAdapter& adapter, std::vector<AssetFileRef>& asset_refs,
                          ScanObserver& observer) {
  const SessionCapabilities caps = adapter.capabilities();
  SessionScan out;
  UsageTally tally;
  std::vector<FamilyEntry> families;
  // Ends a cancelled scan. Running counters gathered so far are kept, but figures that are only
  // meaningful over all sessions are reset. It moves `out` and the tally's figures away, so the
  // caller must return at once.
  const auto stopped = [&] {
    out.usage = std::move(tally.usage());
    out.usage.projects.clear();
    out.usage.transcript_families = 0;
    out.usage.fork_copies = 0;
    out.usage.session_lines_median = 0;
    out.cancelled = true;
    return std::move(out);
  };
  for (const std::string& dir : spec.session_dirs) {
    const fs::path root = tool_home / dir;
    std::error_code ec;
    // The error code overload keeps a missing or inaccessible folder from throwing; that folder is
    // simply skipped.
    if (!fs::is_directory(root, ec)) continue;
    for (const SessionRef& ref : adapter.discover_sessions(root, spec.session_exts)) {
      if (observer.is_cancelled()) return stopped();
      // Files and bytes are counted before reading, so unreadable files, and one interrupted by
      // cancellation, are included.
      out.sessions.files += 1;
      out.sessions.bytes += ref.size;
      if (observer.is_cancelled()) return stopped();
      SessionFileScan scan;
      const FileEnd end = read_session_file(ref.path, adapter, observer, scan);
      if (end == FileEnd::cancelled) return stopped();
      ToolUsageStats& usage = tally.usage();
      const std::string role_main = "main";
      // An unreadable file is still listed, but without line count or digest. Its partial scan is
      // discarded, so the role comes from the reference alone instead of classify_role.
      if (end == FileEnd::read_failed) {
        asset_refs.push_back(AssetFileRef{spec.tool, "session", path_text(ref.path), ref.size,
                                          std::nullopt, ref.is_subagent ? "subordinate" : role_main,
                                          std::nullopt, true, 0});
        out.sessions.line_unknown_files += 1;
        usage.metadata_only_files += 1;
        if (!ref.is_subagent) {
          // Raised directly instead of through add_main_session, because without a line count the
          // file must not enter the length buckets or the median.
          usage.session_files += 1;
          if (caps.has_family) families.push_back({ref, std::nullopt});
        } else {
          usage.subagent_files += 1;
        }
        report_progress(observer, ref.path, ref.size);
        continue;
      }
      // The role may depend on what the lines said, so this has to follow the read.
      const bool subordinate = adapter.classify_role(ref, scan);
      if (subordinate) {
        usage.subagent_files += 1;
        if (scan.subagent_kind == "guardian") usage.guardian_files += 1;
      }
      asset_refs.push_back(AssetFileRef{spec.tool, "session", path_text(ref.path), ref.size,
                                        scan.lines, subordinate ? "subordinate" : role_main,
                                        scan.sha256, scan.envelope_events == 0,
                                        scan.corrupt_lines});
      // Line, corrupt-line and event totals include subordinate files; the length, time, project
      // and family figures below are for main sessions only.
      usage.session_lines_total += scan.lines;
      out.sessions.lines += scan.lines;
      usage.corrupt_lines += scan.corrupt_lines;
      usage.envelope_events += scan.envelope_events;
      if (scan.envelope_events == 0) usage.metadata_only_files += 1;
      for (const auto& [type, count] : scan.event_types) usage.event_types[type] += count;
      if (!subordinate) {
        // The bucket argument is signed, so the count is capped at the signed maximum before
        // conversion.
        const auto bucket_lines = static_cast<std::int64_t>(
            std::min<std::uint64_t>(scan.lines, std::numeric_limits<std::int64_t>::max()));
        tally.add_main_session(scan.lines, bucket_lines);
        if (caps.has_time_stats) {
          if (scan.first_ms) {
            tally.extend_span(*scan.first_ms);
            // The session counts as new on the day of its earliest event, even if that event is
            // not on the first line.
            tally.add_new_session(*scan.first_ms);
          }
          if (scan.last_ms) tally.extend_span(*scan.last_ms);
          // Each active day receives the file's whole size and line count, not a share. A 10 MB
          // session active on two days adds 10 MB to both, so the daily figures do not sum to the
          // total.
          for (const std::string& day : scan.days) tally.add_active_day(day, ref.size, scan.lines);
          for (const int hour : scan.user_hours) tally.add_user_hour(hour);
        }
        if (auto project = adapter.resolve_project(scan.cwd, ref)) {
          tally.count_project(std::move(*project));
        }
        if (caps.has_family) {
          families.push_back({ref, FamilyInput{scan.session_id, scan.forked_from_id}});
        }
      }
      report_progress(observer, ref.path, ref.size);
    }
  }
  if (caps.has_family) {
    // Links each session id to the id it was forked from. The map is completed before any family
    // is asked for, since a fork may be discovered before its parent. If an id occurs twice, the
    // later entry replaces the earlier.
    std::map<std::string, std::string, std::less<>> parents;
    for (const FamilyEntry& entry : families) {
      if (entry.input && entry.input->session_id && entry.input->forked_from_id) {
        parents[*entry.input->session_id] = *entry.input->forked_from_id;
      }
    }
    // Sessions with the same family key collapse into one, so the set's size is the number of
    // families.
    std::set<std::string, std::less<>> keys;
    for (const FamilyEntry& entry : families) {
      keys.insert(adapter.family_of(entry.input, entry.ref, parents));
    }
    tally.usage().transcript_families = keys.size();
  }
  // Must come after transcript_families is set, because the fork copies are derived from it.
  tally.finish(true);
  out.usage = std::move(tally.usage());
  return out;
}

}  // namespace kelvane::agent_assets
