#include "engine/capabilities/codeintel/code_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/capabilities/codeintel/calls.h"
#include "engine/capabilities/codeintel/hash64.h"
#include "engine/capabilities/codeintel/source_file.h"
#include "engine/capabilities/codeintel/symbols.h"
#include "engine/capabilities/codeintel/syntax.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/search/walker.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::codeintel {

// What one file gave, kept between builds so that an unchanged file is not parsed again.
struct CodeIndex::ParsedFile {
  std::uint64_t mtime_ns = 0;
  std::uint64_t size = 0;
  std::vector<SymbolNode> nodes;
  std::vector<RawCall> calls;
};

namespace {

constexpr std::string_view kTooManyFiles =
    "working directory too large to index ({} source files so far, limit {}) - start Vintrel "
    "from a project subdirectory such as the repository root";
constexpr std::string_view kTooManyBytes =
    "working directory too large to index (over {} MiB of source in {} files, limit {} MiB) - "
    "start Vintrel from a project subdirectory such as the repository root";

// The extensions of the languages the graph is built from: those with a calls query, and C and
// C++ for their nodes. C#, HTML and PHP stay out, as do pyi and hxx.
constexpr std::array<std::string_view, 20> kGraphExtensions = {
    "rs",   "py", "js", "jsx", "mjs", "cjs", "ts",  "mts", "tsx", "go",
    "java", "c",  "h",  "cc",  "cpp", "cxx", "hpp", "hh",  "kt",  "kts",
};

bool is_graph_source(std::string_view path) {
  const std::optional<std::string_view> extension = file_extension(path);
  return extension && std::find(kGraphExtensions.begin(), kGraphExtensions.end(), *extension) !=
                          kGraphExtensions.end();
}

std::string mebibytes(std::uint64_t bytes) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.1f", static_cast<double>(bytes) / 1048576.0);
  return text.data();
}

// The nodes and calls of one file; empty for a file that cannot be read, is not UTF-8, or is of
// a language the graph leaves out.
CodeIndex::ParsedFile parse_file(const Walked& file) {
  CodeIndex::ParsedFile parsed;
  parsed.mtime_ns = file.mtime_ns;
  parsed.size = file.size;
  const auto text = read_source_file(file.path);
  if (!text || !utf8::is_valid(*text)) return parsed;
  const std::optional<Lang> lang = Lang::detect(file.path);
  if (!lang || *lang == Lang::CSharp || *lang == Lang::Html || *lang == Lang::Php) return parsed;
  // One parse serves both queries: the symbols and the calls are those two parses would give.
  const std::optional<SyntaxTree> tree = parse_source(*lang, *text);
  if (!tree) return parsed;
  const std::optional<std::vector<Symbol>> symbols = extract_symbols(*lang, *tree, *text);
  if (!symbols) return parsed;
  parsed.nodes.reserve(symbols->size());
  for (const Symbol& symbol : *symbols) {
    parsed.nodes.push_back(SymbolNode{
        .name = symbol.name,
        .file = file.path.native(),
        .kind = symbol_kind_for_node(symbol.kind),
        .id = CodeGraph::make_id(file.path.native(), symbol.name, symbol.start_line),
        .line = symbol.start_line,
        .end_line = symbol.end_line,
    });
  }
  parsed.calls = extract_calls(*lang, *tree, *text, *symbols);
  return parsed;
}

// The paths compared here all come from one walk of the canonical root: each is the root joined
// with entry names by single slashes, so equal components are equal bytes, and the directory
// and the first component below the root are plain slices of the text.

// The directory part of a walked path; none for a name without one.
std::optional<std::string_view> parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return path.substr(0, slash == 0 ? 1 : slash);
}

// The first component below `root` of a walked path that lies below it.
std::optional<std::string_view> top_below(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (root != "/") {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  return rest.substr(0, rest.find('/'));
}

// How near a definition in `candidate` is to a call in `caller`: the same file, then the same
// directory, then the same top-level directory below the root.
int nearness(std::string_view caller, std::string_view candidate, std::string_view root) {
  if (caller == candidate) return 4;
  const std::optional<std::string_view> caller_dir = parent_of(caller);
  const std::optional<std::string_view> candidate_dir = parent_of(candidate);
  if (caller_dir && candidate_dir && *caller_dir == *candidate_dir) return 2;
  const std::optional<std::string_view> a = top_below(caller, root);
  const std::optional<std::string_view> b = top_below(candidate, root);
  return a && b && *a == *b ? 1 : 0;
}

// Component-by-component order of two walked paths, read off their bytes: a separator sorts
// before every other byte, so a shorter component comes before a longer one it begins.
bool walked_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
  if (at == n) return a.size() < b.size();
  if (a[at] == '/') return true;
  if (b[at] == '/') return false;
  return static_cast<unsigned char>(a[at]) < static_cast<unsigned char>(b[at]);
}

// Calls `work(i)` for every i below `count`, on this thread and on helpers (one per core at
// most, none for a handful of items); each i is taken by exactly one thread. Returns when all
// are done.
template <class Work>
void for_each_side_by_side(std::size_t count, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t helpers = std::min<std::size_t>(cores, count / 8 + 1) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(drain);
  drain();
}

// The file's size and modification time (following a link); both 0 when they cannot be read,
// the time also when it precedes the epoch.
void read_metadata(Walked& file) {
  struct stat status {};
  if (::stat(file.path.c_str(), &status) != 0) return;
  file.size = static_cast<std::uint64_t>(status.st_size);
  if (status.st_mtim.tv_sec >= 0) {
    file.mtime_ns = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000ULL +
                    static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  }
}

std::uint64_t fingerprint(const std::vector<Walked>& files) {
  Hash64 hash;
  for (const Walked& file : files) {
    hash.bytes(file.path.native());  // a walked path's bytes are its components and separators
    hash.number(file.mtime_ns);
    hash.number(0);  // the high half of the 128-bit time
    hash.number(file.size);
  }
  return hash.finish();
}

}  // namespace

std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  return error ? path : canonical;
}

CodeIndex::CodeIndex(const capabilities::ProductDirs& dirs)
    : skip_([product = dirs.project_dir_name](std::string_view name) {
        return capabilities::pathnorm::is_skipped_dir_name(name) || name == product;
      }) {}

CodeIndex::~CodeIndex() = default;

CodeIndex::Stats CodeIndex::stats() const {
  const std::lock_guard lock(mutex_);
  return stats_;
}

Result<std::vector<Walked>, IndexError> CodeIndex::collect_files_limited(const std::filesystem::path& root,
                                                        IndexLimits limits) const {
  search::walker::WalkOptions options;
  options.skip_dir = skip_;
  options.threads = search::walker::default_threads();
  // The candidates in walk order, one past the file limit at most: the limits are decided on them
  // in that order below, so the metadata reads in between may run side by side.
  std::vector<Walked> found;
  search::walker::walk_files(root, options, CancellationToken::never(), [&](std::string_view path) {
    if (!is_graph_source(path)) return true;
    found.push_back(Walked{.mtime_ns = 0, .path = std::filesystem::path(path), .size = 0});
    return found.size() <= limits.max_files;
  });
  for_each_side_by_side(found.size(), [&](std::size_t i) { read_metadata(found[i]); });

  std::uint64_t total = 0;
  for (std::size_t taken = 0; taken < found.size(); ++taken) {
    if (taken >= limits.max_files) {
      return Err(IndexError{text::fill_text(
          kTooManyFiles, {std::to_string(taken), std::to_string(limits.max_files)})});
    }
    const std::uint64_t size = found[taken].size;
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    if (total > limits.max_bytes) {
      return Err(IndexError{text::fill_text(
          kTooManyBytes, {mebibytes(total), std::to_string(taken), mebibytes(limits.max_bytes)})});
    }
  }
  return found;
}

Result<std::shared_ptr<const CodeGraph>, IndexError>
CodeIndex::get_limited(const std::filesystem::path& dir, IndexLimits limits) {
  const std::filesystem::path root = canonical_or_self(dir);
  auto walked = collect_files_limited(root, limits);
  if (!walked) return Err(std::move(walked.error()));
  std::vector<Walked>& files = *walked;
  std::sort(files.begin(), files.end(), [](const Walked& a, const Walked& b) {
    return walked_less(a.path.native(), b.path.native());
  });
  const std::uint64_t print = fingerprint(files);

  ParsedFiles known;
  {
    const std::lock_guard lock(mutex_);
    if (cache_ && cache_->first == print) return cache_->second;
    known = parsed_;
  }

  // Each file is parsed once at most, on whichever worker takes it; an unchanged file keeps
  // what it gave last time. The results sit in the sorted order, whatever the workers' timing.
  std::vector<std::shared_ptr<const ParsedFile>> parsed(files.size());
  std::vector<std::size_t> to_parse;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto found = known.find(files[i].path.native());
    if (found != known.end() && found->second->mtime_ns == files[i].mtime_ns &&
        found->second->size == files[i].size) {
      parsed[i] = found->second;
    } else {
      to_parse.push_back(i);
    }
  }
  // The largest first, so that a big file taken last does not keep one thread working alone.
  std::stable_sort(to_parse.begin(), to_parse.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  for_each_side_by_side(to_parse.size(), [&](std::size_t at) {
    const std::size_t i = to_parse[at];
    parsed[i] = std::make_shared<const ParsedFile>(parse_file(files[i]));
  });

  auto graph = std::make_shared<CodeGraph>();
  struct PendingCall {
    const RawCall* call;
    const std::filesystem::path* file;
  };
  std::vector<PendingCall> pending;
  ParsedFiles current;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ParsedFile& file = *parsed[i];
    current.emplace(files[i].path.native(), parsed[i]);
    for (const SymbolNode& node : file.nodes) graph->add_symbol(node);
    if (!file.nodes.empty()) {
      graph->set_file_mtime(files[i].path.native(),
                            static_cast<std::int64_t>(files[i].mtime_ns / 1'000'000'000ULL));
    }
    for (const RawCall& call : file.calls) pending.push_back({&call, &files[i].path});
  }

  for (const PendingCall& pending_call : pending) {
    const RawCall& call = *pending_call.call;
    const std::uint64_t caller =
        CodeGraph::make_id(pending_call.file->native(), call.caller, call.caller_line);
    if (graph->node(caller) == nullptr) continue;
    const SymbolNode* target = nullptr;
    int best = -1;
    for (const SymbolNode* candidate : graph->find_by_name(call.callee)) {
      const int score = nearness(pending_call.file->native(), candidate->file, root.native());
      const bool better =
          score > best ||
          (score == best && (walked_less(candidate->file, target->file) ||
                             (candidate->file == target->file && candidate->line < target->line)));
      if (better) {
        best = score;
        target = candidate;
      }
    }
    if (target == nullptr) continue;
    graph->add_edge(caller, Edge{.other = target->id, .line = call.line, .kind = EdgeKind::Call});
  }

  std::shared_ptr<const CodeGraph> built = std::move(graph);
  const std::lock_guard lock(mutex_);
  cache_.emplace(print, built);
  parsed_ = std::move(current);
  stats_.builds += 1;
  stats_.files_parsed += to_parse.size();
  return built;
}

}  // namespace vintrel::codeintel
