#include "engine/capabilities/memory/memory_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/capabilities/engine_home.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/kernel/utf8.h"

namespace vintrel::memory {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMemoryFile = "memory.md";
constexpr std::string_view kInstructionsFile = "VINTREL.md";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string write_failed(const stdfs::path& path, std::string_view error) {
  return "写入 " + capabilities::pathnorm::to_display(path) + " 失败：" + std::string(error);
}

std::string read_failed(const stdfs::path& path, std::string_view error) {
  return "读取 " + capabilities::pathnorm::to_display(path) + " 失败：" + std::string(error);
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

Result<void, std::error_code> write_file(const stdfs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_error());
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const std::error_code failure = last_error();
      ::close(fd);
      return Err(failure);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  // Flushed before the rename, so that a crash never leaves the renamed file empty.
  if (::fsync(fd) != 0) {
    const std::error_code failure = last_error();
    ::close(fd);
    return Err(failure);
  }
  if (::close(fd) != 0) return Err(last_error());
  return {};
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

Result<void, std::string> write_atomic(const stdfs::path& path, std::string_view bytes) {
  std::string name = path.filename().string();
  if (name.empty() || !utf8::is_valid(name)) name = "memory";
  const stdfs::path temporary =
      path.parent_path() / ("." + name + ".tmp-" + std::to_string(::getpid()));
  std::error_code ignored;
  if (auto written = write_file(temporary, bytes); !written) {
    stdfs::remove(temporary, ignored);
    return Err(write_failed(path, written.error().message()));
  }
  std::error_code ec;
  stdfs::rename(temporary, path, ec);
  if (!ec) return {};
  stdfs::remove(path, ec);
  if (!ec) stdfs::rename(temporary, path, ec);
  if (!ec) return {};
  stdfs::remove(temporary, ignored);
  return Err(write_failed(path, ec.message()));
}

Result<OptionalFile, std::string> read_optional(const stdfs::path& path) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return OptionalFile{};
    return Err(read_failed(path, ec.message()));
  }
  if (stdfs::is_directory(status)) {
    return Err(read_failed(path, std::make_error_code(std::errc::is_a_directory).message()));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(read_failed(path, last_error().message()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string text = std::move(bytes).str();
  if (!utf8::is_valid(text)) return Err(read_failed(path, kNotUtf8));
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
  if (auto written = write_atomic(dir / kMemoryFile, memory); !written) return written;
  return write_atomic(dir / kInstructionsFile, instructions);
}

}  // namespace vintrel::memory
