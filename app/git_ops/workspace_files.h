// Reading and saving one file of a workspace for the change view and the file viewer: a text
// preview, image and PDF previews as Base64 data, and writing an edited file back.
//
// Every operation takes the workspace folder and a path relative to it, trims the path and
// refuses it with "非法文件路径" unless every component is a plain name or ".". Each then resolves
// the path canonically (`resolve_in_workspace`), so that a symbolic link inside the workspace
// never reads or writes a file outside it, and each reads no more than its limit: the text
// preview at most one byte past `kTextPreviewLimitBytes`, the image and PDF previews nothing once
// the size exceeds theirs. A write replaces an existing regular file atomically and never
// creates one.
//
// clang-format off
//   VINTREL_TRY(FilePreviewContent text, read_workspace_file(folder, "src/main.cpp"));
//   if (text.too_large) show_notice();
//   VINTREL_TRY(ImagePreviewContent image, read_workspace_image(folder, "docs/logo.png"));
//   img.src = "data:" + image.media_type + ";base64," + image.data;
//   VINTREL_TRY_VOID(write_workspace_file(folder, "src/main.cpp", edited));
// clang-format on
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/errors/app_error.h"
#include "engine/toolkit/result.h"

namespace kelvane::git_ops {

// The largest text the preview shows; a longer file is reported as too large.
inline constexpr std::size_t kTextPreviewLimitBytes = 524'288;
inline constexpr std::uint64_t kImagePreviewLimitBytes = 10'485'760;
inline constexpr std::uint64_t kPdfPreviewLimitBytes = 20'971'520;

struct FilePreviewContent {
  std::string path{};  // the trimmed relative path
  std::string content{};
  // At most one flag is true; `content` is then empty.
  bool binary = false;
  bool too_large = false;
  bool is_dir = false;

  friend bool operator==(const FilePreviewContent&, const FilePreviewContent&) = default;
};

struct ImagePreviewContent {
  std::string path;  // the trimmed relative path
  std::string media_type;
  std::string data;  // standard Base64 with padding
  std::uint64_t size = 0;

  friend bool operator==(const ImagePreviewContent&, const ImagePreviewContent&) = default;
};

// The text of a file: "isDir" for a folder, "binary" for a listed binary extension (not read) or
// a zero byte in the first 8,192 bytes, "tooLarge" past the limit, else the content with invalid
// UTF-8 replaced. "只能预览当前工作区内的文件" for a link leaving the workspace,
// "读取文件失败：{}" when the file cannot be read.
[[nodiscard]] vintrel::Result<FilePreviewContent, errors::AppError>
read_workspace_file(std::string_view workspace, std::string_view relative);

// A PNG, JPEG, GIF, WebP, BMP, icon or AVIF file of at most 10 MiB; "不是可预览的图片类型" for
// another extension.
[[nodiscard]] vintrel::Result<ImagePreviewContent, errors::AppError>
read_workspace_image(std::string_view workspace, std::string_view relative);

// A PDF file of at most 20 MiB; "不是 PDF 文件" for another extension.
[[nodiscard]] vintrel::Result<ImagePreviewContent, errors::AppError>
read_workspace_pdf(std::string_view workspace, std::string_view relative);

// Replaces the whole content of the existing regular file at `relative` with `content`.
// "目标不是可编辑的文件", "只能编辑当前工作区内的文件" or "写入文件失败：{}".
[[nodiscard]] vintrel::Result<void, errors::AppError>
write_workspace_file(std::string_view workspace, std::string_view relative,
                     std::string_view content);

// Reads `file` from its start in blocks, handing each to `block` until it returns false or the
// file ends. A FIFO or device is refused (EINVAL) rather than waited on; a folder fails with the
// system's error.
[[nodiscard]] vintrel::Result<void, std::error_code>
read_file_blocks(const std::filesystem::path& file,
                 const std::function<bool(std::string_view)>& block);

}  // namespace kelvane::git_ops
