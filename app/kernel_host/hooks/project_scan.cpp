#include "app/kernel_host/hooks/project_scan.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "app/kernel_host/hooks/system_block.h"
#include "engine/capabilities/confined_path.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::hooks {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotHeading =
    "=== PROJECT SNAPSHOT — auto-scanned once at session start; this is a snapshot, read files for "
    "live/full detail ===\n";

// Build output, dependencies and tool state: large, generated, and no help for finding one's way.
constexpr std::array<std::string_view, 14> kSkippedNames = {
    ".git",        "node_modules", "target", "dist",   "build", ".venv",   "venv",
    "__pycache__", ".next",        ".nuxt",  ".cache", ".idea", ".vscode", ".DS_Store"};

struct Marker {
  std::string_view name;
  std::string_view label;
};

// In the order the labels are shown.
constexpr std::array<Marker, 14> kMarkers = {{
    {"package.json", "Node/JS"},
    {"pnpm-workspace.yaml", "pnpm workspace"},
    {"tsconfig.json", "TypeScript"},
    {"Cargo.toml", "Rust"},
    {"go.mod", "Go"},
    {"pyproject.toml", "Python"},
    {"requirements.txt", "Python"},
    {"pom.xml", "Java/Maven"},
    {"build.gradle", "Java/Gradle"},
    {"Gemfile", "Ruby"},
    {"composer.json", "PHP"},
    {"CMakeLists.txt", "C/C++/CMake"},
    {"Dockerfile", "Docker"},
    {"index.html", "static web"},
}};

struct Entry {
  std::string name;
  bool is_folder = false;
};

bool is_skipped(std::string_view name) {
  return name.empty() || name.starts_with('.') ||
         std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

// The kept entries of `folder`, folders first, each group in byte order of the names; none when
// the folder cannot be listed. A symbolic link counts as a file: the snapshot never follows one
// out of the project.
std::optional<std::vector<Entry>> list_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    std::string name = vintrel::utf8::decode_lossy(it->path().filename().native());
    if (is_skipped(name)) continue;
    std::error_code type_error;
    const bool is_folder = it->is_directory(type_error) && !it->is_symlink(type_error);
    entries.push_back(Entry{std::move(name), is_folder});
  }
  if (error) return std::nullopt;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.name < b.name;
  });
  return entries;
}

// The first `limit` entries, folders with a trailing '/', then how many were left out.
std::string join_entries(const std::vector<Entry>& entries, std::size_t limit) {
  if (entries.empty()) return "(empty)";
  std::string out;
  const std::size_t shown = std::min(entries.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += entries[i].name;
    if (entries[i].is_folder) out += '/';
  }
  if (entries.size() > shown) {
    out += ", … (+" + std::to_string(entries.size() - shown) + " more)";
  }
  return out;
}

std::vector<std::string_view> project_types(const std::vector<Entry>& entries) {
  std::vector<std::string_view> labels;
  for (const Marker& marker : kMarkers) {
    const bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.name == marker.name; });
    if (present && std::find(labels.begin(), labels.end(), marker.label) == labels.end()) {
      labels.push_back(marker.label);
    }
  }
  return labels;
}

// The head of `file`, or none when it cannot be opened. Only a regular file is opened: a FIFO
// named README would block the session start until some writer appeared.
std::optional<std::string> readme_head(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kMaxReadmeReadBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  const std::string text = vintrel::utf8::decode_lossy(bytes);
  const std::string_view head = vintrel::utf8::take_chars(text, kMaxReadmeChars);
  return std::string(vintrel::utf8::trim_end(head));
}

std::optional<std::string> find_readme(const fs::path& root, const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (entry.is_folder) continue;
    if (vintrel::text::ascii_lower(entry.name).starts_with("readme")) {
      // A README linked out of the project (to the user's key, say) must not enter the prompt.
      const fs::path file = root / entry.name;
      if (!vintrel::capabilities::confined_path::stays_within("project_scan", root, file)) {
        return std::nullopt;
      }
      return readme_head(file);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> project_snapshot_text(const fs::path& root) {
  const std::optional<std::vector<Entry>> entries = list_folder(root);
  if (!entries) return std::nullopt;

  std::string text(kSnapshotHeading);
  const std::vector<std::string_view> labels = project_types(*entries);
  if (!labels.empty()) {
    text += "Project type: ";
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text += ", ";
      text += labels[i];
    }
    text += '\n';
  }
  text += "Top-level entries: ";
  text += join_entries(*entries, kMaxTopLevelEntries);

  std::vector<std::string> lines;
  for (const Entry& entry : *entries) {
    if (!entry.is_folder) continue;
    if (lines.size() == kMaxExpandedFolders) break;
    const std::optional<std::vector<Entry>> inside = list_folder(root / entry.name);
    lines.push_back("  " + entry.name + "/: " +
                    (inside ? join_entries(*inside, kMaxEntriesPerFolder) : "(unreadable)"));
  }
  if (!lines.empty()) {
    text += "\nInside top-level directories:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += '\n';
      text += lines[i];
    }
  }
  if (const std::optional<std::string> readme = find_readme(root, *entries)) {
    text += "\nREADME (head):\n";
    text += *readme;
  }
  return text;
}

void SessionProjectScanHook::session_start(vintrel::kernel::Conversation& conversation, bool) {
  std::optional<std::string> text = project_snapshot_text(root_);
  if (!text) return;
  upsert_system_message(conversation.messages, kSnapshotPrefix, std::move(*text));
}

}  // namespace kelvane::hooks
