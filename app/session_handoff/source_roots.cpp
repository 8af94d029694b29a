#include "app/session_handoff/source_roots.h"

#include <system_error>

#include "app/session_handoff/database_sources.h"
#include "engine/toolkit/text.h"

namespace kelvane::session_handoff {
namespace {

namespace fs = std::filesystem;

std::string refused(std::string_view tool, std::string_view source_path) {
  return vintrel::text::fill_text("会话来源不在 {} 的数据目录内：{}", {tool, source_path});
}

// The path with every link of its existing part resolved; empty when that fails.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path out = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::path() : out;
}

// True when `path` lies strictly below `folder`, component by component.
bool lies_below(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return p != path.end() && !p->empty();
}

}  // namespace

fs::path kelvane_db_under(const fs::path& home) {
  return home / ".config" / "kelvane" / "kelvane.db";
}

fs::path zcode_db_under(const fs::path& home) {
  return home / ".zcode" / "cli" / "db" / "db.sqlite";
}

std::vector<fs::path> source_folders_under(const fs::path& home, std::string_view tool) {
  if (tool == "claude") return {home / ".claude" / "projects"};
  if (tool == "ruroz") return {home / ".ruroz" / "sessions", home / ".ruroz" / "archived_sessions"};
  if (tool == "kimi-code") return {home / ".kimi-code" / "sessions"};
  if (tool == "vintrel") return {home / ".vintrel" / "sessions"};
  return {};
}

Result<void, std::string> check_source_root(const fs::path& home, std::string_view tool,
                                            std::string_view source_path) {
  if (tool == "kelvane" || tool == "zcode") {
    auto parts = tool == "kelvane" ? parse_kelvane_source_path(source_path)
                                   : parse_zcode_source_path(source_path);
    // A path that does not split is the reader's to refuse, with its own text.
    if (!parts) return {};
    const fs::path db = resolved(parts->db_path);
    const fs::path own =
        resolved(tool == "kelvane" ? kelvane_db_under(home) : zcode_db_under(home));
    if (db.empty() || db != own) return vintrel::Err(refused(tool, source_path));
    return {};
  }
  const fs::path path = resolved(fs::path(source_path));
  if (path.empty()) return vintrel::Err(refused(tool, source_path));
  for (const fs::path& folder : source_folders_under(home, tool)) {
    const fs::path root = resolved(folder);
    if (!root.empty() && lies_below(path, root)) return {};
  }
  return vintrel::Err(refused(tool, source_path));
}

}  // namespace kelvane::session_handoff
