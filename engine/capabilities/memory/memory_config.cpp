/*
 * Loads and saves two text files in the application data directory, turning each failure into a
 * message string. Loading sends both paths through `read_optional`, which tells a missing file
 * from an unreadable one, and gathers the results into one `GlobalMemory` for `to_json`. Saving
 * goes the other way, one file at a time through `replace_memory_file`. No state is kept between
 * calls, so each one asks for the directory again.
 */
#include "engine/capabilities/memory/memory_config.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/fs.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/last_error.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::memory {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMemoryFile = "memory.md";
constexpr std::string_view kInstructionsFile = "VINTREL.md";

std::string write_failed(const stdfs::path& path, std::string_view error) {
  return i18n::t_format(i18n::TextKey::MemoryWriteFailed,
                        {capabilities::pathnorm::to_display(path), error});
}

std::string read_failed(const stdfs::path& path, std::string_view error) {
  return i18n::t_format(i18n::TextKey::MemoryReadFailed,
                        {capabilities::pathnorm::to_display(path), error});
}

}  // namespace

json::Json to_json(const GlobalMemory& memory) {
  json::Json out = json::Json::object();
  out["memory_path"] = memory.memory_path;
  out["memory_exists"] = memory.memory_exists;
  out["memory_content"] = memory.memory_content;
  out["instructions_path"] = memory.instructions_path;
  out["instructions_exists"] = memory.instructions_exists;
  out["instructions_content"] = memory.instructions_content;
  return out;
}

Result<void, std::string> replace_memory_file(const stdfs::path& path, std::string_view bytes) {
  auto written =
      capabilities::fs::atomic_replace(path, bytes, capabilities::fs::existing_attributes(path));
  if (!written) {
    // `cause` tests false when it holds no error code; the message then comes from `context`.
    const capabilities::fs::FsError& error = written.error();
    return Err(write_failed(path, error.cause ? error.cause.message() : error.context));
  }
  return {};
}

Result<OptionalFile, std::string> read_optional(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  if (ec) {
    // A dangling link also counts as missing, because `status` follows links. Other failures, such
    // as a parent that is a regular file, are reported.
    if (ec == std::errc::no_such_file_or_directory) return OptionalFile{};
    return Err(read_failed(path, ec.message()));
  }
  // On POSIX systems a directory can be opened for reading and then yields no bytes, so without
  // this check it could pass as an existing, empty file.
  if (stdfs::is_directory(status)) {
    return Err(read_failed(path, std::make_error_code(std::errc::is_a_directory).message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(read_failed(path, last_error().message()));
  std::ostringstream bytes;
  // An empty file inserts no characters and so sets failbit on `bytes`; the resulting empty text
  // is still right.
  bytes << in.rdbuf();
  std::string text = std::move(bytes).str();
  // Ill-formed text is refused, not repaired: otherwise loading and then saving would replace the
  // original bytes with substitute characters.
  if (!utf8::is_valid(text)) return Err(read_failed(path, utf8::kInvalidStreamError));
  return OptionalFile{true, std::move(text)};
}

Result<GlobalMemory, std::string> load_user_memory_files() {
  const stdfs::path dir = capabilities::app_data_dir();
  const stdfs::path memory_path = dir / kMemoryFile;
  const stdfs::path instructions_path = dir / kInstructionsFile;
  auto memory = read_optional(memory_path);
  if (!memory) return Err(std::move(memory).error());
  auto instructions = read_optional(instructions_path);
  if (!instructions) return Err(std::move(instructions).error());
  // The paths are stored as display text, which can differ from the native bytes, so they are not
  // meant for reopening the files.
  return GlobalMemory{.memory_path = capabilities::pathnorm::to_display(memory_path),
                      .memory_exists = memory->exists,
                      .memory_content = std::move(memory->text),
                      .instructions_path = capabilities::pathnorm::to_display(instructions_path),
                      .instructions_exists = instructions->exists,
                      .instructions_content = std::move(instructions->text)};
}

Result<void, std::string> save_user_memory_files(std::string_view memory,
                                                 std::string_view instructions) {
  const stdfs::path dir = capabilities::app_data_dir();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return Err(ec.message());
  // When the second write fails, the first file already holds its new text; nothing rolls it back.
  if (auto written = replace_memory_file(dir / kMemoryFile, memory); !written) return written;
  return replace_memory_file(dir / kInstructionsFile, instructions);
}

}  // namespace vintrel::memory
