#include "engine/capabilities/codeintel/code_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "engine/capabilities/codeintel/symbols.h"
#include "engine/capabilities/codeintel/syntax.h"
#include "engine/capabilities/pathnorm.h"
#include "engine/capabilities/search/walker.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/unique_fd.h"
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

// The whole file, or none when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

// The nodes and calls of one file; empty for a file that cannot be read, is not UTF-8, or is of
// a language the graph leaves out.
CodeIndex::ParsedFile parse_file(const Walked& file) {
  CodeIndex::ParsedFile parsed;
  parsed.mtime_ns = file.mtime_ns;
  parsed.size = file.size;
  const std::optional<std::string> text = read_whole(file.path);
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
        .file = file.path,
        .kind = symbol_kind_for_node(symbol.kind),
        .id = CodeGraph::make_id(file.path, symbol.name, symbol.start_line),
        .line = symbol.start_line,
        .end_line = symbol.end_line,
    });
  }
  parsed.calls = extract_calls(*lang, *tree, *text, *symbols);
  return parsed;
}

// The first component below `root` of a path that lies below it.
std::optional<std::filesystem::path> top_below(const std::filesystem::path& path,
                                               const std::filesystem::path& root) {
  auto at = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++at) {
    if (r->empty()) continue;  // the empty last element of a root written with a closing slash
    if (at == path.end() || *at != *r) return std::nullopt;
  }
  if (at == path.end()) return std::nullopt;
  return *at;
}

// How near a definition in `candidate` is to a call in `caller`: the same file, then the same
// directory, then the same top-level directory below the root.
int nearness(const std::filesystem::path& caller, const std::filesystem::path& candidate,
             const std::filesystem::path& root) {
  if (caller == candidate) return 4;
  if (caller.has_parent_path() && candidate.has_parent_path() &&
      caller.parent_path() == candidate.parent_path()) {
    return 2;
  }
  const std::optional<std::filesystem::path> a = top_below(caller, root);
  const std::optional<std::filesystem::path> b = top_below(candidate, root);
  return a && b && *a == *b ? 1 : 0;
}

std::uint64_t fingerprint(const std::vector<Walked>& files) {
  Hash64 hash;
  for (const Walked& file : files) {
    for (const std::filesystem::path& part : file.path) hash.bytes(part.native());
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

Result<std::vector<Walked>, IndexError> CodeIndex::walk(const std::filesystem::path& root,
                                                        IndexLimits limits) const {
  search::walker::WalkOptions options;
  options.skip_dir = skip_;
  options.threads = search::walker::default_threads();
  std::vector<Walked> taken;
  std::uint64_t total = 0;
  std::optional<IndexError> failure;
  search::walker::walk_files(root, options, CancellationToken::never(), [&](std::string_view path) {
    if (!is_graph_source(path)) return true;
    if (taken.size() >= limits.max_files) {
      failure = IndexError{text::fill_text(
          kTooManyFiles, {std::to_string(taken.size()), std::to_string(limits.max_files)})};
      return false;
    }
    Walked file{.path = std::filesystem::path(path)};
    struct stat status {};
    if (::stat(file.path.c_str(), &status) == 0) {
      file.size = static_cast<std::uint64_t>(status.st_size);
      if (status.st_mtim.tv_sec >= 0) {
        file.mtime_ns = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1'000'000'000ULL +
                        static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
      }
    }
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + file.size;
    if (total > limits.max_bytes) {
      failure =
          IndexError{text::fill_text(kTooManyBytes, {mebibytes(total), std::to_string(taken.size()),
                                                     mebibytes(limits.max_bytes)})};
      return false;
    }
    taken.push_back(std::move(file));
    return true;
  });
  if (failure) return Err(std::move(*failure));
  return taken;
}

Result<std::shared_ptr<const CodeGraph>, IndexError>
CodeIndex::get_limited(const std::filesystem::path& dir, IndexLimits limits) {
  const std::filesystem::path root = canonical_or_self(dir);
  auto walked = walk(root, limits);
  if (!walked) return Err(std::move(walked.error()));
  std::vector<Walked>& files = *walked;
  std::sort(files.begin(), files.end(),
            [](const Walked& a, const Walked& b) { return a.path < b.path; });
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
    const auto found = known.find(files[i].path);
    if (found != known.end() && found->second->mtime_ns == files[i].mtime_ns &&
        found->second->size == files[i].size) {
      parsed[i] = found->second;
    } else {
      to_parse.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t at = next++; at < to_parse.size(); at = next++) {
      const std::size_t i = to_parse[at];
      parsed[i] = std::make_shared<const ParsedFile>(parse_file(files[i]));
    }
  };
  {
    const std::size_t helpers =
        std::min<std::size_t>(search::walker::default_threads(), to_parse.size() / 4 + 1) - 1;
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < helpers; ++t) workers.emplace_back(work);
    work();
  }

  auto graph = std::make_shared<CodeGraph>();
  struct PendingCall {
    const RawCall* call;
    const std::filesystem::path* file;
  };
  std::vector<PendingCall> pending;
  ParsedFiles current;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ParsedFile& file = *parsed[i];
    current.emplace(files[i].path, parsed[i]);
    for (const SymbolNode& node : file.nodes) graph->add_symbol(node);
    if (!file.nodes.empty()) {
      graph->set_file_mtime(files[i].path,
                            static_cast<std::int64_t>(files[i].mtime_ns / 1'000'000'000ULL));
    }
    for (const RawCall& call : file.calls) pending.push_back({&call, &files[i].path});
  }

  for (const PendingCall& pending_call : pending) {
    const RawCall& call = *pending_call.call;
    const std::uint64_t caller =
        CodeGraph::make_id(*pending_call.file, call.caller, call.caller_line);
    if (graph->node(caller) == nullptr) continue;
    const SymbolNode* target = nullptr;
    int best = -1;
    for (const SymbolNode* candidate : graph->find_by_name(call.callee)) {
      const int score = nearness(*pending_call.file, candidate->file, root);
      const bool better =
          score > best ||
          (score == best && (candidate->file < target->file ||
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
