/*
 * Stores a trimmed UTF-8 text in a file and hands it to child processes through the process-wide
 * overlay. Saving and publishing are separate steps: save touches the disk alone, and
 * apply_to_process_env reads the file again through load, so a new author reaches children once it
 * is called after a successful save. Every failure to read ends in the empty text, which publishes
 * as no variable.
 */
#include "app/revision_author/revision_author.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "app/app_home/app_home.h"
#include "engine/capabilities/fs.h"
#include "engine/capabilities/world/env_overlay.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::revision_author {
namespace {

namespace stdfs = std::filesystem;
namespace fs = vintrel::capabilities::fs;
namespace utf8 = vintrel::utf8;

constexpr std::string_view kFileName = "revision-author.txt";
constexpr std::uint32_t kFileMode = 0644;

}  // namespace

stdfs::path path() {
  return app_home::app_data_dir() / kFileName;
}

std::string load() {
  std::ifstream in(path(), std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8::is_valid(content)) return {};
  return std::string(utf8::trim(content));
}

vintrel::Result<std::string, SaveError> save(std::string_view author) {
  const std::string trimmed(utf8::trim(author));
  const stdfs::path file = path();
  if (trimmed.empty()) {
    std::error_code error;
    stdfs::remove(file, error);  // an absent file is no error
    if (error) return vintrel::Err(SaveError{error.message()});
    return std::string();
  }
  // Written beside the old file and renamed over it, so that a crash leaves one whole author.
  auto written = fs::atomic_replace(file, trimmed + "\n", {.mode = kFileMode});
  // The system's cause gives the message when there is one; a failure without a cause reports its
  // context.
  if (!written) {
    const fs::FsError& failure = written.error();
    return vintrel::Err(SaveError{failure.cause ? failure.cause.message() : failure.context});
  }
  return trimmed;
}

void apply_to_process_env() {
  const std::string author = load();
  auto& overlay = vintrel::world::EnvOverlay::process();
  if (author.empty()) {
    // Clears what an earlier call set, so a deleted author takes effect without a restart.
    overlay.remove(kEnvVariable);
  } else {
    overlay.set(kEnvVariable, author);
  }
}

}  // namespace kelvane::revision_author
