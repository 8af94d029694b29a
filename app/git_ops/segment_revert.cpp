#include "app/git_ops/segment_revert.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/git_ops/libgit2.h"
#include "app/git_ops/workspace_path.h"
#include "engine/capabilities/world/local_fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/json_sequence.h"
#include "engine/toolkit/text.h"

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

constexpr std::string_view kAdd = "add";
constexpr std::string_view kDel = "del";

errors::AppError error(TextKey key, std::initializer_list<std::string_view> values) {
  return errors::AppError::msg(vintrel::i18n::t_format(key, values));
}

// How far the working file's numbering stands from the base's where the segment starts.
std::int64_t shift_at_segment(std::span<const DiffSegmentLine> segment) {
  std::optional<std::uint32_t> first_add;
  const DiffSegmentLine* first_del = nullptr;
  for (const DiffSegmentLine& line : segment) {
    if (line.kind == kAdd && line.new_num && *line.new_num > 0) {
      first_add = std::min(first_add.value_or(*line.new_num), *line.new_num);
    } else if (line.kind == kDel && line.old_num && *line.old_num > 0) {
      if (first_del == nullptr || *line.old_num < *first_del->old_num) first_del = &line;
    }
  }
  if (first_del == nullptr) return 0;
  const std::int64_t base = *first_del->old_num;
  if (first_add) return std::int64_t{*first_add} - base;
  if (first_del->new_num && *first_del->new_num > 0) {
    return std::int64_t{*first_del->new_num} - base;
  }
  return 0;
}

Result<void, errors::AppError> remove_added_lines(std::vector<std::string>& lines,
                                                  std::string_view relative,
                                                  std::span<const DiffSegmentLine> segment) {
  std::vector<const DiffSegmentLine*> added;
  for (const DiffSegmentLine& line : segment) {
    if (line.kind == kAdd) added.push_back(&line);
  }
  std::stable_sort(added.begin(), added.end(), [](const auto* a, const auto* b) {
    return a->new_num.value_or(0) > b->new_num.value_or(0);
  });
  for (const DiffSegmentLine* line : added) {
    if (!line->new_num) continue;
    if (*line->new_num == 0) return Err(error(TextKey::GitSegmentInvalidNewLine, {relative}));
    const std::string number = std::to_string(*line->new_num);
    const std::size_t index = *line->new_num - 1;
    if (index >= lines.size()) {
      return Err(error(TextKey::GitSegmentOutOfRange, {relative, number}));
    }
    if (lines[index] != line->text) {
      return Err(error(TextKey::GitSegmentMismatch, {relative, number}));
    }
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return {};
}

Result<void, errors::AppError> restore_deleted_lines(std::vector<std::string>& lines,
                                                     std::string_view relative,
                                                     std::span<const DiffSegmentLine> segment) {
  std::vector<const DiffSegmentLine*> deleted;
  for (const DiffSegmentLine& line : segment) {
    if (line.kind == kDel) deleted.push_back(&line);
  }
  std::stable_sort(deleted.begin(), deleted.end(), [](const auto* a, const auto* b) {
    return a->old_num.value_or(0) < b->old_num.value_or(0);
  });
  const std::int64_t shift = shift_at_segment(segment);
  for (const DiffSegmentLine* line : deleted) {
    if (!line->old_num || *line->old_num == 0) continue;
    // The added lines are out and the earlier deleted ones back, so from the segment's start on
    // the file reads as the base: the line goes where the base had it, moved by the shift.
    const std::int64_t position = std::int64_t{*line->old_num} - 1 + shift;
    if (position < 0 || position > static_cast<std::int64_t>(lines.size())) {
      return Err(
          error(TextKey::GitSegmentCannotInsert, {relative, std::to_string(*line->old_num)}));
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), line->text);
  }
  return {};
}

}  // namespace

Result<void, errors::AppError> revert_segment_worktree(std::string_view repo_dir,
                                                       std::string_view relative,
                                                       std::span<const DiffSegmentLine> segment) {
  if (segment.empty()) return Err(catalogue_error(TextKey::GitSegmentEmpty));
  if (!is_safe_relative_path(relative)) {
    return Err(catalogue_error(TextKey::WorkspaceFileInvalidPath));
  }
  const std::optional<std::filesystem::path> file = resolve_in_workspace(repo_dir, relative);
  if (!file) {
    std::error_code missing;
    [[maybe_unused]] const auto root = std::filesystem::canonical(repo_dir, missing);
    if (missing) return Err(error(TextKey::GitSegmentReadFailed, {relative, missing.message()}));
    return Err(catalogue_error(TextKey::WorkspaceFileOutsideEdit));
  }

  const vintrel::world::LocalFs disk;
  auto text = disk.read_text(*file);
  if (!text) return Err(error(TextKey::GitSegmentReadFailed, {relative, text.error().message}));
  const bool ends_with_line_feed = text->ends_with('\n');
  // Lines end at "\n", a "\r" before it going with it; a final "\n" starts no empty line.
  const std::vector<std::string_view> views = vintrel::text::split_lines(*text);
  std::vector<std::string> lines(views.begin(), views.end());

  VINTREL_TRY_VOID(remove_added_lines(lines, relative, segment));
  VINTREL_TRY_VOID(restore_deleted_lines(lines, relative, segment));

  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += '\n';
    result += lines[i];
  }
  if (ends_with_line_feed && !result.empty()) result += '\n';
  if (auto written = disk.write_bytes(*file, result); !written) {
    return Err(error(TextKey::GitSegmentWriteFailed, {relative, written.error().message}));
  }
  return {};
}

}  // namespace kelvane::git_ops

namespace vintrel::json {

using kelvane::git_ops::DiffSegmentLine;

Result<DiffSegmentLine, JsonError> Decoder<DiffSegmentLine>::decode(const Json& value,
                                                                    std::string_view path) {
  DiffSegmentLine line;
  if (value.is_array()) {
    VINTREL_TRY_VOID(check_length(value, 4, path));
    VINTREL_TRY(line.kind, json::decode<std::string>(value[0], element_path(path, 0)));
    for (const auto& [index, number] :
         {std::pair{1u, &line.old_num}, std::pair{2u, &line.new_num}}) {
      if (value[index].is_null()) continue;
      VINTREL_TRY(*number, json::decode<std::uint32_t>(value[index], element_path(path, index)));
    }
    VINTREL_TRY(line.text, json::decode<std::string>(value[3], element_path(path, 3)));
    return line;
  }
  ObjectReader object(value, std::string(path));
  line.kind = object.required<std::string>("kind");
  line.old_num = object.optional<std::uint32_t>("old_num");
  line.new_num = object.optional<std::uint32_t>("new_num");
  line.text = object.required<std::string>("text");
  return object.finish(std::move(line));
}

}  // namespace vintrel::json
