// File URLs of the language-server client: the document and root URIs it sends, and the paths of
// the URIs servers publish diagnostics for.
//
//   path_to_uri("/src/my file.c")          // "file:///src/my%20file.c"
//   uri_to_path("file:///src/my%20file.c") // "/src/my file.c"
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/codeintel/lsp/lsp_error.h"
#include "engine/toolkit/result.h"

namespace vintrel::codeintel {

// "file://", then for each component after the root "/" and the component's bytes, percent-
// encoded (upper-case hexadecimal) when a byte is a C0 control, DEL, space, one of "#%/<>?`{}
// or 128 and above; the root alone gives "file:///". A relative path fails with "not an
// absolute path: {}".
[[nodiscard]] Result<std::string, LspError> path_to_uri(const std::filesystem::path& path);

// The path a URL names: it needs a hierarchical path and no host or the host localhost (the
// scheme is not examined); its percent-decoded segments, each after "/", give the path. None
// for anything else (an untitled buffer's "untitled:Untitled-1", another host's file).
[[nodiscard]] std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

}  // namespace vintrel::codeintel
