#include "engine/capabilities/tools/codeintel/find_references.h"

#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/source_file.h"
#include "engine/capabilities/search/byte_scan.h"
#include "engine/capabilities/search/walker.h"
#include "engine/capabilities/tools/codeintel/codeintel_tool.h"
#include "engine/capabilities/tools/tool_args.h"
#include "engine/capabilities/tools/tool_errors.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

namespace stdfs = std::filesystem;

// A letter or digit in the Unicode sense (Alphabetic; Nd, Nl, No), or "_".
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character that ends just before `at` in valid UTF-8 `text` (at > 0).
char32_t char_before(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return utf8::decode_at(text, start).code_point;
}

// What one file gave: its entries, or that it was too large to read.
struct FileHits {
  std::vector<std::string> entries;
  bool too_large = false;
};

class FileScanner {
 public:
  FileScanner(std::string_view symbol, const ReferenceLimits& limits)
      : symbol_(symbol), finder_(symbol, search::LiteralFinder::Case::Exact), limits_(limits) {}

  // The entries of the file at `path`, shown as `shown`; at most `max_entries`. `buffer` is the
  // calling thread's.
  FileHits scan(const std::string& path, std::string_view shown,
                codeintel::ReadBuffer& buffer) const {
    FileHits hits;
    auto bytes = codeintel::read_source_file(path, limits_.max_file_bytes, buffer);
    if (!bytes) {
      hits.too_large = bytes.error().too_large;
      return hits;
    }
    const std::string_view text = *bytes;
    std::size_t at = finder_.find(text);
    // Most files never hold the name; only those that do are checked as UTF-8.
    if (at == std::string_view::npos || !utf8::is_valid(text)) return hits;
    std::size_t line_number = 1;
    std::size_t counted_to = 0;  // `line_number` is the number of the line holding this offset
    // The line holding `at`: [begin, end), its "\n" (or the text's end) at `newline`.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t newline = 0;
    bool in_line = false;
    while (at != std::string_view::npos && hits.entries.size() < limits_.max_entries) {
      if (!in_line || at > newline) {
        const std::size_t before = text.rfind('\n', at);
        begin = before == std::string_view::npos ? 0 : before + 1;
        newline = std::min(text.find('\n', at), text.size());
        end = newline;
        if (newline < text.size() && end > begin && text[end - 1] == '\r') --end;
        in_line = true;
      }
      std::size_t next = 0;  // where the search goes on
      if (at + symbol_.size() <= end && is_whole_word(text, at, end)) {
        line_number += search::count_byte(text.substr(counted_to, begin - counted_to), '\n');
        counted_to = begin;
        hits.entries.push_back(entry(shown, line_number, text.substr(begin, end - begin)));
        next = newline + 1;
      } else {
        next = at + utf8::decode_at(text, at).length;
      }
      at = next < text.size() ? finder_.find(text, next) : std::string_view::npos;
    }
    return hits;
  }

 private:
  bool is_whole_word(std::string_view text, std::size_t at, std::size_t line_end) const {
    const std::size_t after = at + symbol_.size();
    if (at > 0 && text[at - 1] != '\n' && is_word_char(char_before(text, at))) return false;
    return after >= line_end || !is_word_char(utf8::decode_at(text, after).code_point);
  }

  std::string entry(std::string_view shown, std::size_t line_number, std::string_view line) const {
    const std::string_view content = utf8::trim(line);
    std::string text = "  ";
    text += shown;
    text += ':';
    text += std::to_string(line_number);
    text += ": ";
    const std::string_view head = utf8::take_chars(content, limits_.max_content_chars);
    text += head;
    if (head.size() < content.size()) text += "\xE2\x80\xA6";
    return text;
  }

  std::string_view symbol_;
  search::LiteralFinder finder_;
  ReferenceLimits limits_;
};

// The walk's files as the search shows them: relative to the root, or whole.
std::string shown_path(std::string_view path, std::string_view root) {
  std::string_view rest = path;
  if (path == root) {
    rest = {};
  } else if (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/')) {
    rest = path.substr(root.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  return utf8::is_valid(rest) ? std::string(rest) : utf8::decode_lossy(rest);
}

// How many files the walk collects before it hands them to the scanners, and how many a
// scanner takes at once.
constexpr std::size_t kHandOver = 32;
constexpr std::size_t kTake = 8;

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ULL << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string find_references(const stdfs::path& root, std::string_view label,
                            std::string_view symbol, const ReferenceLimits& limits,
                            const CancellationToken& cancel) {
  const FileScanner scanner(symbol, limits);
  const std::string root_text = root.native();

  // The walk hands its files to the scanners as it finds them; the entries are taken here in
  // walk order, and the walk and the scanners stop once enough are taken. All of it under `mutex`.
  std::mutex mutex;
  std::condition_variable more_files;    // what the scanners wait on
  std::condition_variable more_results;  // what this thread waits on
  std::deque<std::string> files;
  std::deque<std::optional<FileHits>> slots;
  std::size_t next = 0;  // the next file a scanner takes
  bool walked = false;
  bool stop = false;
  const auto stopped = [&] {
    return stop || cancel.is_cancelled();
  };
  const auto wake_all = [&] {
    more_files.notify_all();
    more_results.notify_all();
  };
  const auto wake = cancel.on_cancel([&] {
    const std::lock_guard lock(mutex);
    wake_all();
  });

  std::vector<std::string> entries;
  std::size_t too_large = 0;
  {
    std::jthread walker([&] {
      search::walker::WalkOptions options;
      options.threads = search::walker::default_threads();
      // Handed over a few at a time, so that the lock is not taken for every file.
      std::vector<std::string> found;
      const auto hand_over = [&] {
        const std::lock_guard lock(mutex);
        for (std::string& path : found) files.push_back(std::move(path));
        slots.resize(files.size());
        found.clear();
        more_files.notify_all();
        return !stop;
      };
      search::walker::walk_files(root, options, cancel, [&](std::string_view path) {
        found.emplace_back(path);
        return found.size() < kHandOver || hand_over();
      });
      hand_over();
      const std::lock_guard lock(mutex);
      walked = true;
      wake_all();
    });
    const auto work = [&] {
      codeintel::ReadBuffer buffer;
      std::vector<std::pair<std::size_t, std::string>> taken;
      std::vector<FileHits> scanned;
      std::unique_lock lock(mutex);
      for (;;) {
        more_files.wait(lock, [&] { return stopped() || next < files.size() || walked; });
        if (stopped() || next >= files.size()) return;
        taken.clear();
        for (; next < files.size() && taken.size() < kTake; ++next) {
          taken.emplace_back(next, files[next]);
        }
        lock.unlock();
        scanned.clear();
        for (const auto& [i, path] : taken) {
          scanned.push_back(scanner.scan(path, shown_path(path, root_text), buffer));
        }
        lock.lock();
        for (std::size_t k = 0; k < taken.size(); ++k)
          slots[taken[k].first] = std::move(scanned[k]);
        more_results.notify_one();
      }
    };
    const std::size_t threads = std::max<std::size_t>(
        1, limits.threads == 0 ? search::walker::default_threads() : limits.threads);
    std::vector<std::jthread> scanners;
    for (std::size_t t = 0; t < threads; ++t) scanners.emplace_back(work);

    std::unique_lock lock(mutex);
    for (std::size_t i = 0; entries.size() < limits.max_entries; ++i) {
      more_results.wait(lock, [&] {
        return stopped() || (i < slots.size() && slots[i].has_value()) ||
               (walked && i >= files.size());
      });
      if (stopped() || i >= slots.size() || !slots[i]) break;
      FileHits hits = std::move(*slots[i]);
      slots[i].reset();
      if (hits.too_large) ++too_large;
      for (std::string& line : hits.entries) {
        if (entries.size() == limits.max_entries) break;
        entries.push_back(std::move(line));
      }
    }
    // The walk ends at its next file, the scanners after the file they hold; all join here.
    stop = true;
    wake_all();
  }
  const bool capped = entries.size() >= limits.max_entries;

  std::string text;
  if (entries.empty()) {
    text = "No references to '" + std::string(symbol) + "' found in " + std::string(label) + ".";
  } else {
    text = "References for '" + std::string(symbol) + "' in " + std::string(label) +
           ":\n\nUSAGES (" + std::to_string(entries.size()) + "):\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) text += '\n';
      text += entries[i];
    }
    if (capped)
      text += "\n\n[Results capped at " + std::to_string(limits.max_entries) + " matches]";
  }
  if (too_large > 0) {
    text += "\n\n[Skipped " + std::to_string(too_large) + " file" + (too_large == 1 ? "" : "s") +
            " larger than " + size_text(limits.max_file_bytes) + "]";
  }
  return text;
}

std::string FindReferencesTool::name() const {
  return "find_references";
}

std::string FindReferencesTool::description() const {
  return "Find all references to a symbol (function/class/variable) across the project as "
         "whole-word textual matches, gitignore-aware. Returns file:line: content. Relative paths "
         "resolve against the working directory.";
}

json::Json FindReferencesTool::parameters_schema() const {
  return object_schema({{"symbol", "string", "Symbol name to find references for"},
                        {"path", "string", "Directory to search (default: the working directory)"}},
                       {"symbol"});
}

kernel::ToolResult FindReferencesTool::execute(std::string_view arguments,
                                               const kernel::ToolContext& context) {
  constexpr std::string_view kExpected = R"({"symbol":"<name>"}.)";
  auto args = ToolArgs::parse(arguments, {"symbol", "path"});
  if (!args) return invalid_arguments("find_references", args.error(), kExpected);
  std::string symbol = args->required<std::string>("symbol");
  std::string label = args->optional<std::string>("path").value_or(".");
  if (auto status = args->status(); !status) {
    return invalid_arguments("find_references", status.error(), kExpected);
  }
  if (utf8::trim(symbol).empty()) return err("find_references: symbol must not be empty.");
  stdfs::path root = resolve_tool_path(label, context.working_dir);
  const CancellationToken cancel = context.cancel;
  return run_tool_job(
      context, "find_references: search task failed",
      [root = std::move(root), label = std::move(label), symbol = std::move(symbol), cancel] {
        struct stat status {};
        if (::stat(root.c_str(), &status) != 0) {
          return err("find_references: path not found: " + utf8::decode_lossy(root.native()));
        }
        return answer(find_references(root, label, symbol, ReferenceLimits{}, cancel));
      });
}

}  // namespace vintrel::tools
