/*
 * Converts the scan's records to and from JSON and keeps them in one cache file in the app's data
 * folder. The Decoder specialisations read a document, and the to_json overloads write it with the
 * same keys, so a field has to be changed on both sides. Reading goes from read_cache_file through
 * parse_cache to the decoders; writing goes from the save functions through to_json and
 * write_cache_file. A cache holds a snapshot and perhaps a profile made from it, so a snapshot
 * must be saved before a profile can be. Cache problems are logged and never reach the caller as
 * errors: a load gives nothing and a save is skipped.
 */
#include "app/agent_assets/records.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/app_home/app_home.h"
#include "engine/capabilities/fs.h"
#include "engine/toolkit/clock.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/log.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::agent_assets {

namespace json = vintrel::json;
using json::Json;
using json::JsonError;
using vintrel::Err;
using vintrel::Result;

}  // namespace kelvane::agent_assets

// Decoders of the records, so that `ObjectReader` reads nested records like any other value.
namespace vintrel::json {

using namespace kelvane::agent_assets;  // NOLINT: the records decoded below

// The reads don't return early; a missing or mistyped field comes out as the error of finish,
// which is why the record must be returned through it.
template <>
struct Decoder<AssetKindStat> {
  static Result<AssetKindStat, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    AssetKindStat s;
    s.files = o.required<std::uint64_t>("files");
    s.bytes = o.required<std::uint64_t>("bytes");
    s.lines = o.required<std::uint64_t>("lines");
    s.line_unknown_files = o.required<std::uint64_t>("line_unknown_files");
    return o.finish(s);
  }
};

// C++ requires a specialisation to be declared before the first use that would instantiate it. The
// decoders therefore run from the innermost record to the outermost, and a new nested record has
// to go above the one that holds it.
template <>
struct Decoder<AssetInventory> {
  static Result<AssetInventory, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    AssetInventory s;
    s.sessions = o.required<AssetKindStat>("sessions");
    s.skills = o.required<AssetKindStat>("skills");
    s.commands = o.required<AssetKindStat>("commands");
    s.configs = o.required<AssetKindStat>("configs");
    return o.finish(s);
  }
};

// Reads an object with free keys, which ObjectReader's named fields don't suit. The keys are taken
// as they are and not checked to be days; event_types uses this decoder too, with event names as
// keys.
template <>
struct Decoder<DayCounts> {
  static Result<DayCounts, JsonError> decode(const Json& value, std::string_view path) {
    if (!value.is_object()) return Err(invalid_type(path, "an object", value));
    DayCounts out;
    for (const auto& [key, count] : value.items()) {
      // The first bad count ends the decoding, with the key added to the path so that the error
      // points at the entry.
      VINTREL_TRY(std::uint64_t n, Decoder<std::uint64_t>::decode(count, member_path(path, key)));
      out.emplace(key, n);
    }
    return out;
  }
};

// Used for both the 24 hours and the four length buckets. The length has to match exactly: an hour
// list of 23 numbers fails instead of being padded with a zero.
template <std::size_t N>
struct Decoder<std::array<std::uint64_t, N>> {
  static Result<std::array<std::uint64_t, N>, JsonError> decode(const Json& value,
                                                                std::string_view path) {
    // Decoding to a vector first lets the count be checked before the copy, which would otherwise
    // write past the end of a longer list's array.
    VINTREL_TRY(auto items, Decoder<std::vector<std::uint64_t>>::decode(value, path));
    if (items.size() != N) {
      return Err(
          JsonError{"expected exactly " + std::to_string(N) + " elements at " + std::string(path)});
    }
    std::array<std::uint64_t, N> out{};
    std::copy(items.begin(), items.end(), out.begin());
    return out;
  }
};

// The path alone may be missing. The session count here is what the profile's domain section sums
// per project.
template <>
struct Decoder<ProjectShare> {
  static Result<ProjectShare, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    ProjectShare s;
    s.project = o.required<std::string>("project");
    s.display = o.required<std::string>("display");
    s.path = o.optional<std::string>("path");
    s.sessions = o.required<std::uint64_t>("sessions");
    return o.finish(std::move(s));
  }
};

// Fields read with value_or have a fallback, so a document without them still loads; a missing
// required field makes the whole cache unreadable. A new field that existing cache files lack
// therefore needs optional or value_or.
template <>
struct Decoder<ToolUsageStats> {
  static Result<ToolUsageStats, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    ToolUsageStats s;
    s.first_activity_ms = o.optional<std::int64_t>("first_activity_ms");
    s.last_activity_ms = o.optional<std::int64_t>("last_activity_ms");
    // The fallback is 24 zeros, so a document without hours can't be told from one in which no
    // hour had activity.
    s.active_user_hours = o.value_or<std::array<std::uint64_t, 24>>(
        "active_user_hours", std::array<std::uint64_t, 24>{});
    s.new_sessions_by_day = o.required<DayCounts>("new_sessions_by_day");
    s.active_sessions_by_day = o.required<DayCounts>("active_sessions_by_day");
    s.active_session_bytes_by_day = o.value_or<DayCounts>("active_session_bytes_by_day", {});
    s.active_session_lines_by_day = o.value_or<DayCounts>("active_session_lines_by_day", {});
    s.transcript_families = o.required<std::uint64_t>("transcript_families");
    s.fork_copies = o.required<std::uint64_t>("fork_copies");
    s.projects = o.required<std::vector<ProjectShare>>("projects");
    s.session_files = o.required<std::uint64_t>("session_files");
    s.subagent_files = o.required<std::uint64_t>("subagent_files");
    s.guardian_files = o.value_or<std::uint64_t>("guardian_files", 0);
    s.session_lines_total = o.required<std::uint64_t>("session_lines_total");
    s.session_lines_max = o.required<std::uint64_t>("session_lines_max");
    s.session_lines_median = o.required<std::uint64_t>("session_lines_median");
    s.length_buckets = o.required<std::array<std::uint64_t, 4>>("length_buckets");
    s.envelope_events = o.required<std::uint64_t>("envelope_events");
    s.event_types = o.required<DayCounts>("event_types");
    s.metadata_only_files = o.required<std::uint64_t>("metadata_only_files");
    s.corrupt_lines = o.required<std::uint64_t>("corrupt_lines");
    return o.finish(std::move(s));
  }
};

template <>
struct Decoder<SessionCapabilities> {
  static Result<SessionCapabilities, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    SessionCapabilities s;
    s.line_sessions = o.required<bool>("line_sessions");
    s.has_time_stats = o.required<bool>("has_time_stats");
    s.has_family = o.required<bool>("has_family");
    return o.finish(s);
  }
};

// Without capabilities the tool gets a default-constructed SessionCapabilities, so the defaults of
// that struct decide how such a document is treated.
template <>
struct Decoder<ToolAssets> {
  static Result<ToolAssets, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    ToolAssets s;
    s.tool = o.required<std::string>("tool");
    s.display_name = o.required<std::string>("display_name");
    s.home_dir = o.required<std::string>("home_dir");
    s.installed = o.required<bool>("installed");
    s.inventory = o.required<AssetInventory>("inventory");
    s.usage = o.required<ToolUsageStats>("usage");
    s.session_note = o.optional<std::string>("session_note");
    s.capabilities = o.value_or<SessionCapabilities>("capabilities", SessionCapabilities{});
    return o.finish(std::move(s));
  }
};

// The id is what evidence lists in a profile refer to, and the text is where the allowed numbers
// of its signals come from.
template <>
struct Decoder<Fact> {
  static Result<Fact, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    Fact s;
    s.id = o.required<std::string>("id");
    s.text = o.required<std::string>("text");
    return o.finish(std::move(s));
  }
};

// Two kinds of absence are kept apart: lines, role and sha256 stay without a value, while
// metadata_only and corrupt_lines become false and 0.
template <>
struct Decoder<AssetFileRef> {
  static Result<AssetFileRef, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    AssetFileRef s;
    s.tool = o.required<std::string>("tool");
    s.kind = o.required<std::string>("kind");
    s.path = o.required<std::string>("path");
    s.bytes = o.required<std::uint64_t>("bytes");
    s.lines = o.optional<std::uint64_t>("lines");
    s.role = o.optional<std::string>("role");
    s.sha256 = o.optional<std::string>("sha256");
    s.metadata_only = o.value_or<bool>("metadata_only", false);
    s.corrupt_lines = o.value_or<std::uint64_t>("corrupt_lines", 0);
    return o.finish(std::move(s));
  }
};

// Tools and facts must be present, though their lists may be empty. A document without asset_refs
// gives an empty list.
template <>
struct Decoder<AgentAssetsSnapshot> {
  static Result<AgentAssetsSnapshot, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    AgentAssetsSnapshot s;
    s.scanned_at_ms = o.required<std::int64_t>("scanned_at_ms");
    s.cancelled = o.required<bool>("cancelled");
    s.tools = o.required<std::vector<ToolAssets>>("tools");
    s.facts = o.required<std::vector<Fact>>("facts");
    s.asset_refs = o.value_or<std::vector<AssetFileRef>>("asset_refs", {});
    return o.finish(std::move(s));
  }
};

// All three fields are required, so a profile is either complete or makes the document fail.
template <>
struct Decoder<CacheProfile> {
  static Result<CacheProfile, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    CacheProfile s;
    s.markdown = o.required<std::string>("markdown");
    s.model = o.required<std::string>("model");
    s.generated_at_ms = o.required<std::int64_t>("generated_at_ms");
    return o.finish(std::move(s));
  }
};

// A cache without a profile is valid; the writer stores null for it. A cache without a snapshot is
// not.
template <>
struct Decoder<AgentAssetsCache> {
  static Result<AgentAssetsCache, JsonError> decode(const Json& value, std::string_view path) {
    ObjectReader o(value, std::string(path));
    AgentAssetsCache s;
    s.snapshot = o.required<AgentAssetsSnapshot>("snapshot");
    s.profile = o.optional<CacheProfile>("profile");
    return o.finish(std::move(s));
  }
};

}  // namespace vintrel::json

namespace kelvane::agent_assets {
namespace {

namespace fs = std::filesystem;

// The keys repeat those of the decoder above. A misspelt one here would still compile, and the
// next load would then fail on the required field.
Json to_json(const AssetKindStat& s) {
  return Json{{"files", s.files},
              {"bytes", s.bytes},
              {"lines", s.lines},
              {"line_unknown_files", s.line_unknown_files}};
}

// Starting from an object makes an empty map come out as {}, which the DayCounts decoder accepts;
// it rejects anything that is not an object.
Json to_json(const DayCounts& counts) {
  Json out = Json::object();
  for (const auto& [key, value] : counts) out[key] = value;
  return out;
}

// Writes all N values, zeros included, because the decoder insists on the full length.
template <std::size_t N>
Json to_json(const std::array<std::uint64_t, N>& values) {
  Json out = Json::array();
  for (const std::uint64_t v : values) out.push_back(v);
  return out;
}

Json to_json(const ProjectShare& s) {
  return Json{{"project", s.project},
              {"display", s.display},
              {"path", json::or_null(s.path)},
              {"sessions", s.sessions}};
}

Json to_json(const ToolUsageStats& s) {
  Json projects = Json::array();
  for (const ProjectShare& p : s.projects) projects.push_back(to_json(p));
  Json out = Json::object();
  // The key is written even without a value, as null, so the document has the same shape for each
  // tool.
  out["first_activity_ms"] = json::or_null(s.first_activity_ms);
  out["last_activity_ms"] = json::or_null(s.last_activity_ms);
  out["active_user_hours"] = to_json(s.active_user_hours);
  out["new_sessions_by_day"] = to_json(s.new_sessions_by_day);
  out["active_sessions_by_day"] = to_json(s.active_sessions_by_day);
  out["active_session_bytes_by_day"] = to_json(s.active_session_bytes_by_day);
  out["active_session_lines_by_day"] = to_json(s.active_session_lines_by_day);
  out["transcript_families"] = s.transcript_families;
  out["fork_copies"] = s.fork_copies;
  out["projects"] = std::move(projects);
  out["session_files"] = s.session_files;
  out["subagent_files"] = s.subagent_files;
  out["guardian_files"] = s.guardian_files;
  out["session_lines_total"] = s.session_lines_total;
  out["session_lines_max"] = s.session_lines_max;
  out["session_lines_median"] = s.session_lines_median;
  out["length_buckets"] = to_json(s.length_buckets);
  out["envelope_events"] = s.envelope_events;
  out["event_types"] = to_json(s.event_types);
  out["metadata_only_files"] = s.metadata_only_files;
  out["corrupt_lines"] = s.corrupt_lines;
  return out;
}

Json to_json(const ToolAssets& s) {
  Json out = Json::object();
  out["tool"] = s.tool;
  out["display_name"] = s.display_name;
  out["home_dir"] = s.home_dir;
  out["installed"] = s.installed;
  // The inventory and the capabilities have no overload of their own, so a field added to either
  // struct has to be added here.
  out["inventory"] = Json{{"sessions", to_json(s.inventory.sessions)},
                          {"skills", to_json(s.inventory.skills)},
                          {"commands", to_json(s.inventory.commands)},
                          {"configs", to_json(s.inventory.configs)}};
  out["usage"] = to_json(s.usage);
  out["session_note"] = json::or_null(s.session_note);
  out["capabilities"] = Json{{"line_sessions", s.capabilities.line_sessions},
                             {"has_time_stats", s.capabilities.has_time_stats},
                             {"has_family", s.capabilities.has_family}};
  return out;
}

Json to_json(const AssetFileRef& s) {
  Json out = Json::object();
  out["tool"] = s.tool;
  out["kind"] = s.kind;
  out["path"] = s.path;
  out["bytes"] = s.bytes;
  out["lines"] = json::or_null(s.lines);
  out["role"] = json::or_null(s.role);
  out["sha256"] = json::or_null(s.sha256);
  out["metadata_only"] = s.metadata_only;
  out["corrupt_lines"] = s.corrupt_lines;
  return out;
}

// The values are views, often of temporaries such as path.string(). Those live until the end of
// the calling statement, which is long enough because the text is built inside this call.
void warn(std::string_view pattern, std::initializer_list<std::string_view> values) {
  vintrel::log::line("agent-assets", "warn: " + vintrel::text::fill_text(pattern, values));
}

// Serialises this process's saves, so that a profile saved while a scan finishes is written over
// the snapshot it read, or after the new one, never half of each.
std::mutex& cache_lock() {
  // A function-local static is initialised on first use, and safely even if two threads arrive
  // together. The mutex is not recursive, so code that runs under it must not lock it again.
  static std::mutex lock;
  return lock;
}

// Drops fractions of a millisecond, so 1,234,567 microseconds give 1234. A clock set before 1970
// gives 0 instead of a negative time.
std::int64_t now_ms(const vintrel::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

// The lists are built first and then moved into the result, which avoids copying what may be a
// long list of file references.
Json to_json(const AgentAssetsSnapshot& snapshot) {
  Json tools = Json::array();
  for (const ToolAssets& t : snapshot.tools) tools.push_back(to_json(t));
  Json facts = Json::array();
  for (const Fact& f : snapshot.facts) facts.push_back(Json{{"id", f.id}, {"text", f.text}});
  Json refs = Json::array();
  for (const AssetFileRef& r : snapshot.asset_refs) refs.push_back(to_json(r));
  Json out = Json::object();
  out["scanned_at_ms"] = snapshot.scanned_at_ms;
  out["cancelled"] = snapshot.cancelled;
  out["tools"] = std::move(tools);
  out["facts"] = std::move(facts);
  out["asset_refs"] = std::move(refs);
  return out;
}

Json to_json(const AgentAssetsCache& cache) {
  Json out = Json::object();
  out["snapshot"] = to_json(cache.snapshot);
  // A missing profile is written as an explicit null, so the key is always present.
  out["profile"] = cache.profile ? Json{{"markdown", cache.profile->markdown},
                                        {"model", cache.profile->model},
                                        {"generated_at_ms", cache.profile->generated_at_ms}}
                                 : Json(nullptr);
  return out;
}

namespace {

// Works in two steps: the text must be strict JSON, then its content must fit Record. Both kinds
// of failure are reduced to their message, and "$" stands for the document root in the paths of
// decoding errors.
template <class Record>
Result<Record, std::string> parse_document(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return Err(std::move(doc).error().message);
  auto record = json::decode<Record>(*doc, "$");
  if (!record) return Err(std::move(record).error().message);
  return std::move(record).value();
}

}  // namespace

// Expects the outer document with snapshot and profile; a bare snapshot fails here and belongs to
// parse_snapshot.
Result<AgentAssetsCache, std::string> parse_cache(std::string_view text) {
  return parse_document<AgentAssetsCache>(text);
}

Result<AgentAssetsSnapshot, std::string> parse_snapshot(std::string_view text) {
  return parse_document<AgentAssetsSnapshot>(text);
}

// Gives nothing both for a missing file and for an unusable one; the log is what tells them apart.
// It takes no lock, because save_profile_cache calls it while holding cache_lock.
std::optional<AgentAssetsCache> read_cache_file(const fs::path& folder) {
  const fs::path path = folder / kCacheFileName;
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // This test has to come before the one on ec, since status can set an error code for a missing
  // file too. Swapped, a first start without a cache would log a warning.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) {
    warn("缓存读取失败（{}）：{}", {path.string(), ec.message()});
    return std::nullopt;
  }
  // Tested before opening, because opening a pipe could block and a directory may fail only once
  // it is read. status follows symbolic links, so a link to a regular file passes.
  if (status.type() != fs::file_type::regular) {
    warn("缓存读取失败（{}）：{}",
         {path.string(), std::make_error_code(std::errc::is_a_directory).message()});
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    // Copied at once, because building the message allocates and calls other functions that may
    // change errno.
    const int error_number = errno;
    warn("缓存读取失败（{}）：{}", {path.string(), std::generic_category().message(error_number)});
    return std::nullopt;
  }
  // These iterators take the bytes as they are; stream extraction with >> would skip whitespace.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    warn("缓存读取失败（{}）：{}", {path.string(), std::generic_category().message(EIO)});
    return std::nullopt;
  }
  // Checked before parsing, so that bad bytes are logged as an encoding problem and not as broken
  // JSON.
  if (!vintrel::utf8::is_valid(text)) {
    warn("缓存读取失败（{}）：{}", {path.string(), "stream did not contain valid UTF-8"});
    return std::nullopt;
  }
  auto cache = parse_cache(text);
  // The broken file is left in place; the next snapshot save replaces it.
  if (!cache) {
    warn("缓存 JSON 损坏（{}）：{}", {path.string(), cache.error()});
    return std::nullopt;
  }
  return std::move(cache).value();
}

// Does not lock: both save functions call it with cache_lock held, and a new caller has to do the
// same. Nothing is returned, so a caller can't tell whether the write succeeded.
void write_cache_file(const fs::path& folder, const AgentAssetsCache& cache) {
  const fs::path path = folder / kCacheFileName;
  // The whole text is ready before the disk is touched, so a failure while building it leaves the
  // existing cache alone.
  const std::string text = json::dump(to_json(cache));
  std::error_code ec;
  // The folder is not created here; if it is missing, the save ends with a warning.
  if (!fs::is_directory(folder, ec)) {
    warn("缓存写入失败（{}）：{}",
         {path.string(), std::make_error_code(std::errc::no_such_file_or_directory).message()});
    return;
  }
  // The inventory names the user's files and projects: the file is the owner's alone.
  auto written = vintrel::capabilities::fs::atomic_replace(path, text, {.mode = 0600});
  if (!written) warn("缓存写入失败（{}）：{}", {path.string(), written.error().message()});
}

// Takes no lock, so a load that overlaps a save may still return the state from before it.
std::optional<AgentAssetsCache> load_cache() {
  return read_cache_file(app_home::app_data_dir());
}

void save_snapshot_cache(const AgentAssetsSnapshot& snapshot) {
  const std::lock_guard guard(cache_lock());
  // Saving a snapshot discards the stored profile, because that text was made from older facts. A
  // profile for the new snapshot has to be saved afterwards.
  write_cache_file(app_home::app_data_dir(), AgentAssetsCache{snapshot, std::nullopt});
}

void save_profile_cache(std::string_view markdown, std::string_view model,
                        const vintrel::Clock& clock) {
  const fs::path folder = app_home::app_data_dir();
  // Held from the read to the write. If it were released in between, a snapshot saved at that
  // moment would be overwritten by the older one read here.
  const std::lock_guard guard(cache_lock());
  std::optional<AgentAssetsCache> cache = read_cache_file(folder);
  // A profile is never stored without its snapshot. An unreadable cache ends here as well, after
  // its own warning from read_cache_file.
  if (!cache) {
    warn("无快照缓存，跳过画像缓存写入", {});
    return;
  }
  // Replaces an earlier profile and leaves the snapshot as it was read, including its scan time.
  cache->profile = CacheProfile{std::string(markdown), std::string(model), now_ms(clock)};
  write_cache_file(folder, *cache);
}

// Stamps the profile with the system's time; the overload above takes the clock as an argument,
// which lets a caller fix the time.
void save_profile_cache(std::string_view markdown, std::string_view model) {
  save_profile_cache(markdown, model, vintrel::Clock::real());
}

}  // namespace kelvane::agent_assets
