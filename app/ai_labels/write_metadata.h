// AiWriteMetadataMiddleware: labels what the agent writes as AI content (aigc_label.h).
//
// After a successful write_file or edit_file call it labels the call's target file; after a
// successful search_replace it labels the files below the target that the call changed; after a
// successful bash call it labels the Office documents of the project folders that the command
// created or changed. It never refuses, delays or rewrites a call or its result.
//
// The bash scan is taken once before the command and once after it, so only documents whose
// size or modification time moved during the call are labelled. Both walks never follow symbolic
// links, start at the canonical form of each folder, skip ".git", "node_modules", "target",
// "dist", "vendor" and ".kelvane", and stop after `ScanLimits` entries or time.
//
//   auto labels = std::make_shared<ai_labels::AiWriteMetadataMiddleware>(workdir, project_folders);
//   middleware.push_back(labels);  // after the sensitive-path gate, before the approval gates
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/toolkit/clock.h"
#include "engine/kernel/middleware.h"

namespace kelvane::ai_labels {

struct ScanLimits {
  std::size_t max_entries = 200000;  // directory entries looked at, over all folders of one walk
  std::chrono::milliseconds max_time{3000};
};

// What tells a changed file from an untouched one.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::uintmax_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct FileScan {
  std::map<std::filesystem::path, FileStamp> files;
  bool truncated = false;  // a limit ended the walk early
};

enum class ScanKind { OfficeDocuments, AllFiles };

// The regular files (Office documents only, or all) below `folder`, walked without following
// links from `folder`'s canonical form and reported below `folder` as given. An unreadable folder
// gives nothing; `budget` counts entries across calls that share it.
[[nodiscard]] FileScan scan_files(const std::filesystem::path& folder, ScanKind kind,
                                  const ScanLimits& limits, const vintrel::Clock& clock);

// The Office documents below `folder` modified at or after `since`, sorted.
[[nodiscard]] std::vector<std::filesystem::path>
office_files_changed_since(const std::filesystem::path& folder,
                           std::chrono::system_clock::time_point since,
                           const ScanLimits& limits = {});

// The argument path of a write tool: the first of "path", "file_path", "file" that is a string
// not empty after trimming, trimmed.
[[nodiscard]] std::optional<std::string> label_path_from_args(std::string_view arguments);

class AiWriteMetadataMiddleware final : public vintrel::kernel::ToolMiddleware {
 public:
  AiWriteMetadataMiddleware(std::filesystem::path root, std::vector<std::filesystem::path> roots,
                            ScanLimits limits = {}, const vintrel::Clock& clock = default_clock());

  vintrel::kernel::BeforeOutcome before(vintrel::kernel::ToolCall& call,
                                        const vintrel::kernel::Tool& tool,
                                        const vintrel::kernel::RequestCtx& requests) override;
  std::optional<std::string> after(vintrel::kernel::ToolResult& result,
                                   const vintrel::kernel::Tool* tool) override;

  // The label root of `file`: the longest project folder containing it (the later one on a tie),
  // else the working folder.
  [[nodiscard]] std::filesystem::path store_root_for(const std::filesystem::path& file) const;

  // Labels one file below its label root; a failure is printed and otherwise ignored.
  void write_implicit_aigc_label(const std::filesystem::path& file) const;

  // A write tool's argument path resolved against the working folder: empty gives the folder,
  // "~" and "~/x" the home folder (none without HOME), "~user/x" none, absolute paths stay.
  [[nodiscard]] std::optional<std::filesystem::path> resolve(std::string_view path) const;

  [[nodiscard]] std::size_t pending_count() const;

 private:
  struct PendingCall {
    std::string name;
    std::optional<std::string> args;
    std::optional<std::chrono::system_clock::time_point> started;
    std::optional<std::filesystem::path> target;  // search_replace's folder, when it is one
    FileScan before;                              // bash and search_replace over a folder
  };

  static const vintrel::Clock& default_clock();
  [[nodiscard]] std::vector<std::filesystem::path> scan_folders() const;
  [[nodiscard]] FileScan scan_all(ScanKind kind,
                                  const std::vector<std::filesystem::path>& folders) const;

  std::filesystem::path root_;
  std::vector<std::filesystem::path> roots_;
  ScanLimits limits_;
  const vintrel::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, PendingCall> pending_;
};

}  // namespace kelvane::ai_labels
