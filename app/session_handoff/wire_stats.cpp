#include "app/session_handoff/wire_stats.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "app/session_handoff/json_lines.h"
#include "app/session_handoff/source_text.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;

struct FileStamp {
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t size = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CacheEntry {
  FileStamp stamp;
  WireStats stats;
};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

// The key: the path as given (not resolved), its components joined again, so that "a//b",
// "a/./b" and "a/b/" are one key.
std::string cache_key(const fs::path& path) {
  std::string key;
  bool first = true;
  for (const fs::path& component : path) {
    const std::string& text = component.native();
    if (text.empty() || (text == "." && !first)) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
    first = false;
  }
  return key;
}

void count_line(std::string_view piece, WireStats& stats) {
  ++stats.lines;
  if (!vintrel::utf8::is_valid(piece)) {
    ++stats.corrupt_lines;
    return;
  }
  const json::Json value = json::parse_or_discarded(vintrel::utf8::trim(piece));
  if (value.is_discarded()) {
    ++stats.corrupt_lines;
    return;
  }
  if (const std::string* type = find_string(value, "type")) {
    ++stats.event_counts[*type];
    return;
  }
  if (find_member(value, "user") != nullptr || find_member(value, "assistant") != nullptr) {
    ++stats.event_counts[std::string(kVintrelTurnEvent)];
  }
}

}  // namespace

Result<WireStats, std::string> read_wire_stats(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Err(metadata_failed_text(path, std::generic_category().message(errno)));
  }
  const FileStamp stamp{std::make_pair(static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                       static_cast<std::int64_t>(st.st_mtim.tv_nsec)),
                        static_cast<std::uint64_t>(st.st_size)};
  const std::string key = cache_key(path);
  {
    std::lock_guard lock(cache().mutex);
    const auto found = cache().entries.find(key);
    if (found != cache().entries.end() && found->second.stamp == stamp) return found->second.stats;
  }
  VINTREL_TRY(LineReader reader, LineReader::open(path));
  WireStats stats;
  while (true) {
    VINTREL_TRY(std::optional<std::string_view> piece, reader.next());
    if (!piece) break;
    count_line(*piece, stats);
  }
  stats.bytes = stamp.size;
  std::lock_guard lock(cache().mutex);
  if (cache().entries.size() >= kWireStatsCacheEntries) cache().entries.clear();
  cache().entries.insert_or_assign(key, CacheEntry{stamp, stats});
  return stats;
}

std::size_t wire_stats_cache_size() {
  std::lock_guard lock(cache().mutex);
  return cache().entries.size();
}

}  // namespace kelvane::session_handoff
