/*
 * Reads one workspace file for a preview or replaces one on save, with path checks in front of
 * both. The text preview goes through checked_relative, contained_target and read_file_blocks.
 * Image and PDF previews share read_workspace_preview, which asks for an existing regular file and
 * tests its size before reading, and a write passes the same file check before its atomic
 * replacement. Files are opened or replaced through the canonical path that the checks return, not
 * through the caller's text. No state is kept between calls.
 */
#include "app/git_ops/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "app/git_ops/git_diff.h"
#include "app/git_ops/workspace_path.h"
#include "engine/capabilities/fs.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/base64.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::git_ops {
namespace {

namespace stdfs = std::filesystem;
using errors::AppError;
using vintrel::Err;
using vintrel::Result;
using vintrel::i18n::TextKey;

// Keys used with failure() take one value; kTooLarge and kPreviewReadFailed take two, the label
// first. The other keys of this group are shown without values.
constexpr TextKey kInvalidPath = TextKey::WorkspaceFileInvalidPath;
constexpr TextKey kNotPreviewable = TextKey::WorkspaceFileNotPreviewable;
constexpr TextKey kNotEditable = TextKey::WorkspaceFileNotEditable;
constexpr TextKey kBadWorkspace = TextKey::WorkspaceFileBadWorkspace;
constexpr TextKey kBadFilePath = TextKey::WorkspaceFileBadPath;
constexpr TextKey kPreviewOutside = TextKey::WorkspaceFileOutsidePreview;
constexpr TextKey kEditOutside = TextKey::WorkspaceFileOutsideEdit;
constexpr TextKey kReadFailed = TextKey::WorkspaceFileReadFailed;
constexpr TextKey kMetadataFailed = TextKey::WorkspaceFileMetadataFailed;
constexpr TextKey kTooLarge = TextKey::WorkspaceFileTooLarge;
constexpr TextKey kPreviewReadFailed = TextKey::WorkspaceFilePreviewReadFailed;
constexpr TextKey kWriteFailed = TextKey::WorkspaceFileWriteFailed;
constexpr TextKey kNotAnImage = TextKey::WorkspaceFileNotAnImage;
constexpr TextKey kNotAPdf = TextKey::WorkspaceFileNotAPdf;

constexpr TextKey kImageLabel = TextKey::WorkspaceFileImageLabel;
constexpr std::string_view kPdfLabel = "PDF";
constexpr std::string_view kPdfMediaType = "application/pdf";

constexpr std::size_t kReadBlockBytes = 64 * 1024;
// Turns a byte limit into the number shown in the too-large message: 20'971'520 / 1'048'576 = 20.
constexpr std::uint64_t kBytesPerMegabyte = 1'048'576;

struct ImageType {
  std::string_view extension;
  std::string_view media_type;
};
// Extensions stand without a dot and in lower case, because read_workspace_image compares them
// exactly.
constexpr std::array<ImageType, 8> kImageTypes = {{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"avif", "image/avif"},
}};

AppError text_error(TextKey key) { return AppError::msg(vintrel::i18n::t(key)); }

AppError failure(TextKey pattern, std::string_view value) {
  return AppError::msg(vintrel::i18n::t_format(pattern, {value}));
}

// The trimmed relative path, when every component of it is a plain name or ".".
Result<std::string_view, AppError> checked_relative(std::string_view relative) {
  // The result is a view into the caller's text, so it must not outlive that text.
  const std::string_view trimmed = vintrel::utf8::trim(relative);
  if (!is_safe_relative_path(trimmed)) return Err(text_error(kInvalidPath));
  return trimmed;
}

// The canonical file that `trimmed` names under `workspace`, refused with `outside` when a link
// takes it out of the workspace.
Result<stdfs::path, AppError> contained_target(std::string_view workspace, std::string_view trimmed,
                                               TextKey outside) {
  // The workspace is tested on its own first: resolve_in_workspace returns none for a bad
  // workspace and for an escaping link alike, and without this test both would be reported with
  // the outside text.
  std::error_code failed;
  (void)stdfs::canonical(stdfs::path(workspace), failed);
  if (failed) return Err(failure(kBadWorkspace, failed.message()));
  std::optional<stdfs::path> target = resolve_in_workspace(workspace, trimmed);
  if (!target) return Err(text_error(outside));
  return std::move(*target);
}

// The checks a preview and a write share: an existing regular file (links followed) that is,
// canonically, inside the workspace.
Result<stdfs::path, AppError> existing_contained_file(std::string_view workspace,
                                                      std::string_view trimmed,
                                                      TextKey not_a_file,
                                                      TextKey outside) {
  const stdfs::path joined = stdfs::path(workspace) / trimmed;
  std::error_code failed;
  // A missing workspace also ends here with not_a_file, since no regular file can lie under it.
  // The two canonical checks below therefore matter when a path changes or cannot be resolved
  // after this test, and they tell which of the two failed.
  if (!stdfs::is_regular_file(joined, failed)) return Err(text_error(not_a_file));
  std::error_code workspace_failed;
  (void)stdfs::canonical(stdfs::path(workspace), workspace_failed);
  if (workspace_failed) return Err(failure(kBadWorkspace, workspace_failed.message()));
  (void)stdfs::canonical(joined, failed);
  if (failed) return Err(failure(kBadFilePath, failed.message()));
  return contained_target(workspace, trimmed, outside);
}

Result<ImagePreviewContent, AppError>
read_workspace_preview(std::string_view workspace, std::string_view relative,
                       std::string_view media_type, std::uint64_t limit, std::string_view label) {
  VINTREL_TRY(const std::string_view trimmed, checked_relative(relative));
  VINTREL_TRY(const stdfs::path target,
              existing_contained_file(workspace, trimmed, kNotPreviewable, kPreviewOutside));
  std::error_code failed;
  const std::uintmax_t size = stdfs::file_size(target, failed);
  if (failed) return Err(failure(kMetadataFailed, failed.message()));
  // A size equal to the limit passes. The test comes before the reservation below, so no more than
  // the limit is ever reserved.
  if (size > limit) {
    return Err(AppError::msg(
        vintrel::i18n::t_format(kTooLarge, {label, std::to_string(limit / kBytesPerMegabyte)})));
  }
  // A file that grows after its size was checked is still read no further than the limit.
  std::string bytes;
  bytes.reserve(size);
  // The subtraction cannot wrap: each block is cut to the room left, and reading stops once bytes
  // holds exactly the limit.
  const auto read = read_file_blocks(target, [&](std::string_view block) {
    bytes.append(block.substr(0, limit - bytes.size()));
    return bytes.size() < limit;
  });
  if (!read) {
    return Err(AppError::msg(
        vintrel::i18n::t_format(kPreviewReadFailed, {label, read.error().message()})));
  }
  // The size is the one measured before the read, while data encodes the bytes that were actually
  // read.
  return ImagePreviewContent{.path = std::string(trimmed),
                             .media_type = std::string(media_type),
                             .data = vintrel::base64::encode(bytes),
                             .size = size};
}

}  // namespace

Result<void, std::error_code> read_file_blocks(const stdfs::path& file,
                                               const std::function<bool(std::string_view)>& block) {
  // Opened without blocking, so that a FIFO is refused below instead of waiting for a writer.
  const vintrel::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Err(std::error_code(errno, std::generic_category()));
  // The checks use the open descriptor, not the path, so the object tested is the one read even if
  // the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Err(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(status.st_mode)) return Err(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return Err(std::make_error_code(std::errc::invalid_argument));
  std::array<char, kReadBlockBytes> buffer{};
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that arrives before any data was read is no failure; the same read is tried
      // again.
      if (errno == EINTR) continue;
      return Err(std::error_code(errno, std::generic_category()));
    }
    if (got == 0) return {};
    // A stop asked for by the callback counts as success, just like the end of the file. A caller
    // that must tell them apart looks at what it has collected. The view points into the buffer,
    // which the next read overwrites, so the callback has to copy what it keeps.
    if (!block(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return {};
  }
}

Result<FilePreviewContent, AppError> read_workspace_file(std::string_view workspace,
                                                         std::string_view relative) {
  VINTREL_TRY(const std::string_view trimmed, checked_relative(relative));
  // Uses contained_target rather than existing_contained_file, because a folder is a valid answer
  // here and must not be refused as a non-regular file.
  VINTREL_TRY(const stdfs::path target, contained_target(workspace, trimmed, kPreviewOutside));
  FilePreviewContent preview;
  preview.path = std::string(trimmed);
  std::error_code ignored;
  // An error of this test counts as "not a folder"; the read below then reports what is wrong.
  if (stdfs::is_directory(target, ignored)) {
    preview.is_dir = true;
    return preview;
  }
  // Decided from the path alone, so a file with such an extension is not opened.
  if (is_binary_path(trimmed)) {
    preview.binary = true;
    return preview;
  }
  // One byte past the limit tells a file of exactly the limit from a longer one.
  constexpr std::size_t kReadAtMost = kTextPreviewLimitBytes + 1;
  std::string bytes;
  const auto read = read_file_blocks(target, [&](std::string_view block) {
    // With a limit of 524,288 the collection stops at 524,289 bytes: eight full blocks of 65,536
    // give exactly the limit, and the ninth adds a single byte.
    bytes.append(block.substr(0, kReadAtMost - bytes.size()));
    return bytes.size() < kReadAtMost;
  });
  if (!read) return Err(failure(kReadFailed, read.error().message()));
  // Tested before the zero-byte search, so a long binary file without a listed extension is
  // reported as too large, not as binary.
  if (bytes.size() > kTextPreviewLimitBytes) {
    preview.too_large = true;
    return preview;
  }
  // Only the start is searched; a zero byte further on leaves the file a text. The substr accepts
  // a shorter or empty file.
  if (std::string_view(bytes).substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    preview.binary = true;
    return preview;
  }
  preview.content = vintrel::utf8::decode_lossy(bytes);
  return preview;
}

Result<ImagePreviewContent, AppError> read_workspace_image(std::string_view workspace,
                                                           std::string_view relative) {
  // The extension is tested before the path, so an unsafe path with an unlisted extension gets the
  // not-an-image text rather than the invalid-path one.
  const std::string extension = path_extension(vintrel::utf8::trim(relative));
  for (const ImageType& type : kImageTypes) {
    if (type.extension == extension) {
      return read_workspace_preview(workspace, relative, type.media_type, kImagePreviewLimitBytes,
                                    vintrel::i18n::t(kImageLabel));
    }
  }
  return Err(text_error(kNotAnImage));
}

Result<ImagePreviewContent, AppError> read_workspace_pdf(std::string_view workspace,
                                                         std::string_view relative) {
  if (path_extension(vintrel::utf8::trim(relative)) != "pdf") return Err(text_error(kNotAPdf));
  return read_workspace_preview(workspace, relative, kPdfMediaType, kPdfPreviewLimitBytes,
                                kPdfLabel);
}

Result<void, AppError> write_workspace_file(std::string_view workspace, std::string_view relative,
                                            std::string_view content) {
  VINTREL_TRY(const std::string_view trimmed, checked_relative(relative));
  VINTREL_TRY(const stdfs::path target,
              existing_contained_file(workspace, trimmed, kNotEditable, kEditOutside));
  // Replaced whole through a temporary file, so that a failed save never leaves the file half
  // written; its mode stays.
  namespace fs = vintrel::capabilities::fs;
  // The target is canonical, so when the relative path is a link inside the workspace, the file it
  // leads to is replaced and the link itself stays. The attributes are taken from the old file
  // before it is replaced.
  const auto written = fs::atomic_replace(target, content, fs::existing_attributes(target));
  if (!written) {
    const fs::FsError& error = written.error();
    // The system's message is preferred; the context text stands in when the error carries no
    // system cause.
    return Err(failure(kWriteFailed, error.cause ? error.cause.message() : error.context));
  }
  return {};
}

}  // namespace kelvane::git_ops
