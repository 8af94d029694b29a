// The stamp of one file for the code-review view: the lowercase hexadecimal SHA-256 of its bytes,
// so that the view can tell whether a file changed since a review looked at it.
//
//   const std::string stamp = review::file_stamp(folder / "src/main.cpp");  // "9f86d0..."
//   if (stamp.empty()) ...  // unreadable: no stamp to compare
#pragma once

#include <filesystem>
#include <string>

namespace kelvane::review {

// The stamp of the file at `file`, read in blocks; the empty text when it cannot be read (a
// folder, a missing file, a FIFO or device, which is never waited on).
[[nodiscard]] std::string file_stamp(const std::filesystem::path& file);

}  // namespace kelvane::review
