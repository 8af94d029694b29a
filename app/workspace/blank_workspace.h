// Blank workspaces: a new empty folder, named by the user and made unique with a numeric suffix,
// created under a parent folder (by default the Documents folder) and opened as a project.
//
// The operations that create and open live on `WorkspaceService` (`suggest_blank_name`,
// `create_blank_dir`, `create_blank`, `create_blank_unique`, `create_blank_in_documents`,
// `default_blank_parent_dir`); this header holds the naming rule they share and their texts.
//
//   VINTREL_TRY(const std::string parent, validate_open_path(chosen));
//   VINTREL_TRY(const std::string name, next_free_blank_name(parent, "Demo"));  // "Demo 3"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/errors/app_error.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/result.h"

namespace kelvane::workspace {

// Candidates per name ("Demo", "Demo 2", ... "Demo 100"), and creation attempts per call.
inline constexpr std::size_t kMaxBlankNameCandidates = 100;
inline constexpr std::size_t kMaxBlankCreateAttempts = 100;

inline constexpr vintrel::i18n::UiText kBlankNameInvalid{vintrel::i18n::TextKey::BlankNameInvalid};
inline constexpr vintrel::i18n::UiText kBlankNoFreeName{vintrel::i18n::TextKey::BlankNoFreeName};
inline constexpr vintrel::i18n::UiText kBlankTargetExists{
    vintrel::i18n::TextKey::BlankTargetExists};
inline constexpr vintrel::i18n::UiText kBlankPathNotUtf8{vintrel::i18n::TextKey::BlankPathNotUtf8};
inline constexpr vintrel::i18n::UiText kBlankCreateFailed{
    vintrel::i18n::TextKey::BlankCreateFailed};
// What `create_blank_unique` reads in a refusal as "taken meanwhile, try the next name".
inline constexpr vintrel::i18n::UiText kBlankExistsMarker{
    vintrel::i18n::TextKey::BlankExistsMarker};

// The trimmed name when it is not empty and holds no "/" and no backslash; else "项目名无效".
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
blank_workspace_name(std::string_view name);

// The first candidate for which nothing exists at `parent`/candidate (its metadata cannot be
// read, so a dangling link counts as taken): the trimmed name, then the name, a blank and 2, up to
// 100. `parent` must have passed `validate_open_path`. Fails with "项目名无效" or, when all 100 are
// taken, "无法创建项目目录，请换一个名称".
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
next_free_blank_name(std::string_view parent, std::string_view name);

}  // namespace kelvane::workspace
