#include "engine/capabilities/memory/memory_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/capabilities/fs.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/search/ignore.h"
#include "engine/toolkit/last_error.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace vintrel::memory {
namespace {

namespace stdfs = std::filesystem;
namespace ignore = search::ignore;

constexpr std::string_view kFileName = "memory.md";
constexpr std::string_view kLocalDir = "local";
constexpr std::string_view kEntryPrefix = "- ";
constexpr std::string_view kIgnoreAll = "*\n";

MemoryError error_of(std::error_code code) {
  return {code, code.message()};
}

MemoryError errno_error(int number) {
  return error_of(std::error_code(number, std::generic_category()));
}

Result<std::string, std::error_code> read_all(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Err(last_error());
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err(last_error());
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The file as UTF-8 text; invalid UTF-8 is an error of its own.
Result<std::string, MemoryError> read_text(const stdfs::path& path) {
  auto bytes = read_all(path);
  if (!bytes) return Err(error_of(bytes.error()));
  if (!utf8::is_valid(*bytes)) {
    return Err(MemoryError{std::make_error_code(std::errc::illegal_byte_sequence),
                           std::string(utf8::kInvalidStreamError)});
  }
  return std::move(bytes).value();
}

// The entry text of a line, or nothing for a line that is not an entry.
std::optional<std::string_view> entry_of(std::string_view line) {
  const std::string_view trimmed = utf8::trim(line);
  if (trimmed.size() < 2 || !trimmed.starts_with(kEntryPrefix)) return std::nullopt;
  return trimmed.substr(kEntryPrefix.size());
}

std::vector<std::string> entries_of(std::string_view text) {
  std::vector<std::string> entries;
  for (std::string_view line : text::split_lines(text)) {
    if (auto entry = entry_of(line)) entries.emplace_back(*entry);
  }
  return entries;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string lowered;
  wide.toUTF8String(lowered);
  return lowered;
}

// The decision of one ignore file for `relative` (a file): the file itself first, then each of
// its parent directories, so that a rule naming ".vintrel/" covers the files below it.
ignore::Match decide(const ignore::Gitignore& rules, const stdfs::path& relative) {
  const ignore::Match own = rules.matched(relative.generic_string(), false);
  if (own != ignore::Match::None) return own;
  for (stdfs::path parent = relative.parent_path(); !parent.empty();
       parent = parent.parent_path()) {
    const ignore::Match found = rules.matched(parent.generic_string(), true);
    if (found != ignore::Match::None) return found;
  }
  return ignore::Match::None;
}

}  // namespace

MemoryStore MemoryStore::local(const stdfs::path& dir) {
  return MemoryStore(dir / kLocalDir / kFileName, true);
}

std::vector<std::string> MemoryStore::load() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return {};
  auto bytes = read_all(path_);
  if (!bytes) return {};
  if (static_cast<std::uint64_t>(info.st_size) <= kMaxLoadBytes && bytes->size() <= kMaxLoadBytes) {
    if (!utf8::is_valid(*bytes)) return {};
    return entries_of(*bytes);
  }
  // Only the tail of a large file is read, from the first full line in it on. A tail that starts
  // right after a line feed already starts with a full line, which must not be dropped.
  std::string_view tail(*bytes);
  const std::size_t cut = tail.size() - kMaxLoadBytes;
  tail.remove_prefix(cut);
  if (const std::size_t newline = tail.find('\n');
      (*bytes)[cut - 1] != '\n' && newline != std::string_view::npos) {
    tail.remove_prefix(newline + 1);
  }
  return entries_of(utf8::decode_lossy(tail));
}

Result<std::string, MemoryError> MemoryStore::full_text() const {
  auto text = read_text(path_);
  if (!text && text.error().code == std::errc::no_such_file_or_directory) return std::string();
  return text;
}

Result<void, MemoryError> MemoryStore::ignore_in_git() const {
  const stdfs::path file = stdfs::absolute(path_);
  const stdfs::path holder = file.parent_path();
  // Nearest directory first: the nearest ignore file that decides wins.
  for (stdfs::path dir = holder;; dir = dir.parent_path()) {
    const stdfs::path candidate = dir / ".gitignore";
    std::error_code ec;
    if (stdfs::is_regular_file(candidate, ec)) {
      const ignore::Match found =
          decide(ignore::Gitignore::from_file(candidate), file.lexically_relative(dir));
      if (found == ignore::Match::Ignore) return {};
      if (found == ignore::Match::Whitelist) break;
    }
    if (dir == dir.parent_path()) break;
  }
  // O_EXCL: a ".gitignore" someone wrote there in the meantime is never overwritten.
  const stdfs::path own = holder / ".gitignore";
  struct stat info {};
  if (::lstat(own.c_str(), &info) == 0) return {};
  UniqueFd fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return {};
    return Err(error_of(last_error()));
  }
  if (auto written = write_all(fd.get(), kIgnoreAll); !written) {
    return Err(errno_error(written.error()));
  }
  return {};
}

Result<void, MemoryError> MemoryStore::append(std::string_view entry) const {
  if (path_.has_parent_path()) {
    std::error_code ec;
    stdfs::create_directories(path_.parent_path(), ec);
    if (ec) return Err(error_of(ec));
  }
  if (ensure_gitignored_) {
    if (auto ignored = ignore_in_git(); !ignored) return ignored;
  }
  const std::string current = read_text(path_).value_or(std::string());
  std::string line;
  if (!current.empty() && !current.ends_with('\n')) line += '\n';
  line += kEntryPrefix;
  line += utf8::trim(entry);
  line += '\n';
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return Err(error_of(last_error()));
  // One write, so that concurrent appends each land whole at the end.
  if (auto written = write_all(fd.get(), line); !written) return Err(errno_error(written.error()));
  return {};
}

Result<bool, MemoryError> MemoryStore::append_deduped(std::string_view entry) const {
  const std::string_view wanted = utf8::trim(entry);
  for (const std::string& existing : load()) {
    if (text::ascii_iequals(utf8::trim(existing), wanted)) return false;
  }
  if (auto appended = append(wanted); !appended) return Err(std::move(appended).error());
  return true;
}

Result<std::vector<std::string>, MemoryError>
MemoryStore::remove_matching(std::string_view text) const {
  const std::string current = read_text(path_).value_or(std::string());
  // Matched against the entry's text, never its "- " bullet: a needle such as "-" or "- " would
  // otherwise match, and remove, every entry. A needle quoting a whole entry line drops its
  // bullet the same way.
  std::string_view wanted = utf8::trim(text);
  if (wanted.starts_with(kEntryPrefix)) wanted.remove_prefix(kEntryPrefix.size());
  const std::string needle = unicode_lower(wanted);
  std::vector<std::string> removed;
  std::string kept;
  for (std::string_view line : text::split_lines(current)) {
    if (auto entry = entry_of(line);
        entry && unicode_lower(*entry).find(needle) != std::string::npos) {
      removed.emplace_back(*entry);
      continue;
    }
    kept += line;
    kept += '\n';
  }
  if (removed.empty()) return removed;

  // The file is replaced whole rather than rewritten in place, so that a crash or a full disk in
  // the middle can never leave a truncated memory file. Through a link the link's target is
  // replaced, keeping its mode.
  std::error_code ec;
  stdfs::path target = stdfs::canonical(path_, ec);
  if (ec) target = path_;
  if (auto written = capabilities::fs::atomic_replace(
          target, kept, capabilities::fs::existing_attributes(target));
      !written) {
    const capabilities::fs::FsError& failure = written.error();
    return Err(MemoryError{failure.cause, failure.message()});
  }
  return removed;
}

Result<std::string, MemoryError>
MemoryStore::for_display(const std::vector<LabelledStore>& stores) {
  std::string shown;
  for (const auto& [label, store] : stores) {
    auto text = store.full_text();
    if (!text) {
      return Err(MemoryError{text.error().code, capabilities::pathnorm::to_display(store.path()) +
                                                    ": " + text.error().message});
    }
    if (utf8::trim(*text).empty()) continue;
    if (!shown.empty()) shown += "\n\n";
    shown += "## ";
    shown += capabilities::pathnorm::to_display(store.path());
    shown += "\n\n[";
    shown += label;
    shown += "]\n";
    shown += *text;
  }
  return shown;
}

MemoryStore memory_path_for_scope(const capabilities::ProductDirs& dirs, std::string_view scope,
                                  const stdfs::path& project_dir) {
  const stdfs::path product_dir = project_dir / dirs.project_dir_name;
  if (scope == "local") return MemoryStore::local(product_dir);
  if (scope == "global") return MemoryStore(dirs.home / kFileName);
  return MemoryStore(product_dir / kFileName);
}

}  // namespace vintrel::memory
