// Attachments of a chat message, as the composer prepares them before the message is sent.
//
// `prepare_attachment_inner` turns a file or folder the user chose into what the page needs: an
// image (png, jpg, jpeg, webp, gif; at most 4 MiB) comes back inline as base64, any other file is
// copied into the project's "attachments" folder under a name that is not taken yet, a folder is
// named by its paths and nothing is copied. A file dropped into the window arrives as bytes with
// its name in the "x-kelvane-file-name" header (UTF-8 in base64) and is staged first, in the
// per-user "kelvane-drops" folder of the temporary directory, by `stage_dropped_attachment_inner`.
//
// Nothing here overwrites: the copy and the staged file are created exclusively (O_EXCL), so two
// attachments that pick the same name at once get two files, and a link planted at the chosen
// name is never followed. The drops folder is created 0700 and used only while it is a real
// folder of this user's that nobody else may enter. A dropped file's name is the page's text, and
// it is reduced to a safe file name (its last component, without control characters, short
// enough for the file system) before it names anything.
//
// clang-format off
//   auto prepared = prepare_attachment_inner("/home/ada/report.pdf", "/home/ada/app");
//   // {"kind":"doc","relative_path":"attachments/report.pdf",...}
//   auto name = decode_file_name_header(header_value);        // "截图.png"
//   auto staged = stage_dropped_attachment_inner(*name, bytes, drops_parent());
// clang-format on
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/errors/app_error.h"
#include "engine/toolkit/json_fwd.h"
#include "engine/toolkit/result.h"

namespace kelvane::attachments {

inline constexpr std::uint64_t kMaxImageBytes = 4'194'304;
inline constexpr std::uint64_t kMaxDroppedBytes = 52'428'800;
inline constexpr std::string_view kAttachmentsFolder = "attachments";
inline constexpr std::string_view kDropsFolder = "kelvane-drops";
inline constexpr std::string_view kFileNameHeader = "x-kelvane-file-name";

// An image, inline.
struct ImageAttachment {
  std::string media_type;
  std::string data;  // standard base64 with padding
  std::string file_name;

  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

// A file copied into the project, or a folder named where it is.
struct DocAttachment {
  std::string relative_path;
  std::string absolute_path;
  std::string file_name;   // before any renaming
  std::uint64_t size = 0;  // 0 for a folder
  bool is_dir = false;

  friend bool operator==(const DocAttachment&, const DocAttachment&) = default;
};

using PreparedAttachment = std::variant<ImageAttachment, DocAttachment>;

// {"kind":"image","media_type","data","file_name"} or
// {"kind":"doc","relative_path","absolute_path","file_name","size","is_dir"}, in that order.
[[nodiscard]] vintrel::json::Json to_json(const PreparedAttachment& attachment);

// The attachment of the file or folder at `source` for the project at `project`; the error is the
// product's text.
[[nodiscard]] vintrel::Result<PreparedAttachment, errors::AppError>
prepare_attachment_inner(std::string_view source, std::string_view project);

// `name` in `folder` when nothing is there (a dangling link counts as something), else the first
// free "{stem}_{n}.{extension}" (or "{stem}_{n}") for n = 1, 2, ..., the stem and extension taken
// from `source`'s file name ("file" when it has no stem).
[[nodiscard]] std::filesystem::path unique_destination(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       const std::filesystem::path& source);

// The media type of an image extension (lower case): jpg and jpeg, webp, gif; anything else png.
[[nodiscard]] std::string_view image_media_type(std::string_view extension);

// The dropped file's name from the value of its header (none: the header is missing).
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
decode_file_name_header(std::optional<std::string_view> value);

// The name a dropped file is staged under, reduced to a safe file name: the last component of
// `name` (folders in it dropped), control characters replaced by "_", cut at a character boundary
// so that the staged name fits the file system. None when no name is left ("", "..", "a/..").
[[nodiscard]] std::optional<std::string> safe_drop_name(std::string_view name);

// Where the drops folder is made: the system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] std::filesystem::path drops_parent();

// Stages the bytes as "{uuid}_{name}" in `parent`/kelvane-drops and answers the staged file's
// absolute path; the error is the product's text.
[[nodiscard]] vintrel::Result<std::string, errors::AppError>
stage_dropped_attachment_inner(std::string_view name, std::string_view bytes,
                               const std::filesystem::path& parent);

}  // namespace kelvane::attachments
