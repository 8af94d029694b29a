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

namespace kelvane::git_ops {
namespace {

using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

constexpr std::string_view kAdd = "add";
constexpr std::string_view kDel = "del";

// A line of the file with its own line end: "\r\n", "\n", or none (the last line of a file
// that does not end with a line feed, or a line put back that has not been given one yet).
struct FileLine {
  std::string text;
  std::string_view end;
};

// The lines of `text` as `text::split_lines` cuts them, each keeping the end it had.
std::vector<FileLine> split_keeping_ends(std::string_view text) {
  std::vector<FileLine> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (feed == std::string_view::npos) {
      lines.push_back({std::string(text), {}});
      break;
    }
    const bool crlf = feed > 0 && text[feed - 1] == '\r';
    lines.push_back({std::string(text.substr(0, crlf ? feed - 1 : feed)), crlf ? "\r\n" : "\n"});
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// The lines joined again. A line without an end that no longer stands last takes the end of the
// nearest line below it that has one, else of the nearest above, else "\n", so that a line put
// back into a "\r\n" file ends as its neighbours do. The last line ends only when the file read
// did (`ends_with_line_feed`).
std::string join_keeping_ends(const std::vector<FileLine>& lines, bool ends_with_line_feed) {
  const auto end_near = [&](std::size_t index) -> std::string_view {
    for (std::size_t below = index + 1; below < lines.size(); ++below) {
      if (!lines[below].end.empty()) return lines[below].end;
    }
    for (std::size_t above = index; above-- > 0;) {
      if (!lines[above].end.empty()) return lines[above].end;
    }
    return "\n";
  };
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    result += lines[i].text;
    const bool last = i + 1 == lines.size();
    if (last && !ends_with_line_feed) break;
    result += lines[i].end.empty() ? end_near(i) : lines[i].end;
  }
  return result;
}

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

// Takes the segment's added lines out of `lines`; gives the ends they had, top line first.
Result<std::vector<std::string_view>, errors::AppError>
remove_added_lines(std::vector<FileLine>& lines, std::string_view relative,
                   std::span<const DiffSegmentLine> segment) {
  std::vector<const DiffSegmentLine*> added;
  for (const DiffSegmentLine& line : segment) {
    if (line.kind == kAdd) added.push_back(&line);
  }
  std::stable_sort(added.begin(), added.end(), [](const auto* a, const auto* b) {
    return a->new_num.value_or(0) > b->new_num.value_or(0);
  });
  std::vector<std::string_view> ends;
  for (const DiffSegmentLine* line : added) {
    if (!line->new_num) continue;
    if (*line->new_num == 0) return Err(error(TextKey::GitSegmentInvalidNewLine, {relative}));
    const std::string number = std::to_string(*line->new_num);
    const std::size_t index = *line->new_num - 1;
    if (index >= lines.size()) {
      return Err(error(TextKey::GitSegmentOutOfRange, {relative, number}));
    }
    if (lines[index].text != line->text) {
      return Err(error(TextKey::GitSegmentMismatch, {relative, number}));
    }
    ends.push_back(lines[index].end);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index));
  }
  std::reverse(ends.begin(), ends.end());
  return ends;
}

// Puts the segment's deleted lines back. They take the ends of the lines that replaced them
// (`removed_ends`, in order), so a changed line keeps the end it has; those beyond get theirs
// when the file is joined.
Result<void, errors::AppError>
restore_deleted_lines(std::vector<FileLine>& lines, std::string_view relative,
                      std::span<const DiffSegmentLine> segment,
                      std::span<const std::string_view> removed_ends) {
  std::vector<const DiffSegmentLine*> deleted;
  for (const DiffSegmentLine& line : segment) {
    if (line.kind == kDel) deleted.push_back(&line);
  }
  std::stable_sort(deleted.begin(), deleted.end(), [](const auto* a, const auto* b) {
    return a->old_num.value_or(0) < b->old_num.value_or(0);
  });
  const std::int64_t shift = shift_at_segment(segment);
  std::size_t restored = 0;
  for (const DiffSegmentLine* line : deleted) {
    if (!line->old_num || *line->old_num == 0) continue;
    // The added lines are out and the earlier deleted ones back, so from the segment's start on
    // the file reads as the base: the line goes where the base had it, moved by the shift.
    const std::int64_t position = std::int64_t{*line->old_num} - 1 + shift;
    if (position < 0 || position > static_cast<std::int64_t>(lines.size())) {
      return Err(
          error(TextKey::GitSegmentCannotInsert, {relative, std::to_string(*line->old_num)}));
    }
    const std::string_view end = restored < removed_ends.size() ? removed_ends[restored] : "";
    ++restored;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(position), FileLine{line->text, end});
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
  // The segment's texts come without line ends, so lines compare without theirs; each keeps
  // its own end, and the lines the call does not touch are written back byte for byte.
  std::vector<FileLine> lines = split_keeping_ends(*text);

  VINTREL_TRY(const std::vector<std::string_view> removed_ends,
              remove_added_lines(lines, relative, segment));
  VINTREL_TRY_VOID(restore_deleted_lines(lines, relative, segment, removed_ends));

  const std::string result = join_keeping_ends(lines, ends_with_line_feed);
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
