// Text in the few encodings besides UTF-8 that the file tools read and write: UTF-16 with a
// byte-order mark and the Chinese national encoding GB18030 (a superset of GBK).
//
// Decoding is tried only for files whose extension names a text format, so that an arbitrary
// binary file is never passed off as Chinese text. Nothing here touches the disk.
//
//   std::optional<std::string> text = encoding::decode_text(path, bytes);
//   if (!text) return binary_file_notice(bytes);
//   ...
//   auto out = encoding::encode(edited, encoding::FileEncoding::Gb18030);
//   if (!out) return refuse("the new text cannot be written in GB18030");
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tools::encoding {

// Extensions (lower-case ASCII, without the dot) of files that may hold text in another encoding.
inline constexpr std::array<std::string_view, 33> kTextExtensions = {
    "txt",  "md",  "markdown", "csv", "tsv", "log",  "sql",  "ini", "conf", "cfg", "toml",
    "yaml", "yml", "html",     "htm", "xml", "json", "js",   "ts",  "css",  "py",  "rb",
    "go",   "rs",  "c",        "h",   "cpp", "hpp",  "java", "kt",  "sh",   "bat", "ps1",
};

// The encodings a file can be written back in.
enum class FileEncoding { Utf8, Gb18030 };

// The text of `bytes`, or nothing when they are not to be treated as text: the path's extension
// (used for nothing else) is not a text extension, or the bytes are malformed in the encoding
// chosen by their start (a UTF-8 or UTF-16 byte-order mark, else GB18030). Never produces
// replacement characters.
[[nodiscard]] std::optional<std::string> decode_text(const std::filesystem::path& path,
                                                     std::string_view bytes);

// The bytes to write for `text` in `encoding`: for UTF-8 the text itself, unchanged; for GB18030
// its encoding, or nothing when the text is not valid UTF-8 or holds a character GB18030 cannot
// represent.
[[nodiscard]] std::optional<std::string> encode(std::string_view text, FileEncoding encoding);

}  // namespace vintrel::tools::encoding
