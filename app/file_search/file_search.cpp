#include "app/file_search/file_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "engine/capabilities/search/walker.h"
#include "engine/toolkit/cancel.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::file_search {
namespace {

namespace fs = std::filesystem;
namespace walker = vintrel::search::walker;
using vintrel::Err;
using vintrel::json::Json;

constexpr std::string_view kNoHome = "无法获取用户目录";
constexpr std::string_view kCannotAccessWorkspace = "无法访问工作区 ";
constexpr std::string_view kWorkspaceNotDir = "工作区不是目录：";
constexpr std::string_view kIllegalPath = "非法路径";
constexpr std::string_view kCannotAccessPath = "无法访问路径：";
constexpr std::string_view kOutsideRoot = "路径超出项目文件夹";
constexpr std::string_view kNotDir = "不是目录";
constexpr std::string_view kReadDirFailed = "读取目录失败：";
constexpr std::string_view kFolderUnavailable = "该文件夹当前不可用";
// Where the AI-content labels of the agent's writes lie below a project folder. They are the
// product's records about the user's files, not files of the user's: searches and the browser
// leave them out.
constexpr std::string_view kLabelFolder = ".kelvane/aigc";

// One hit inside a root.
struct Match {
  std::string path;
  std::string_view type;
  std::uint64_t score = 0;
};

// By score, then by type text ("directory" before "file"), then by path, byte by byte.
bool match_less(const Match& a, const Match& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.type != b.type) return a.type < b.type;
  return a.path < b.path;
}

// Eight bytes at a time: a path is looked at several times per entry of a walk.
bool is_ascii(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t at = 0;
  std::uint64_t seen = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + at, 8);
    seen |= word;
  }
  for (; at < text.size(); ++at) seen |= static_cast<unsigned char>(text[at]);
  return (seen & kHighBits) == 0;
}

// Full Unicode lower-casing; ASCII text, by far the most common path, takes the short way.
void lower_into(std::string_view text, std::string& out) {
  out.clear();
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return;
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  wide.toUTF8String(out);
}

std::string lowered(std::string_view text) {
  std::string out;
  lower_into(text, out);
  return out;
}

// The text of a path relative to its root: invalid UTF-8 replaced, "\" read as "/".
std::string relative_text(std::string_view relative) {
  std::string text = vintrel::utf8::is_valid(relative) ? std::string(relative)
                                                       : vintrel::utf8::decode_lossy(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// True for the label folder and everything below it, `relative` to a project folder.
bool is_label_path(std::string_view relative) {
  return relative.starts_with(kLabelFolder) &&
         (relative.size() == kLabelFolder.size() || relative[kLabelFolder.size()] == '/');
}

bool is_no_descent_name(std::string_view name) {
  return std::find(kNoDescentNames.begin(), kNoDescentNames.end(), name) != kNoDescentNames.end();
}

// True when `path`'s components begin with all of `root`'s.
bool lies_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The round-robin merge of the roots' ordered hit lists into at most 30 results, ordered by
// `match_less` with the merge order kept among equals. Moves the hits out of `hits`.
std::vector<ProjectFileRef> merge_by_round_robin(std::vector<std::vector<Match>>& hits,
                                                 const std::vector<SearchRoot>& roots) {
  struct Placed {
    Match match;
    std::size_t root;
  };
  std::vector<Placed> placed;
  std::size_t longest = 0;
  for (const auto& list : hits) longest = std::max(longest, list.size());
  for (std::size_t rank = 0; rank < longest && placed.size() < kMaxProjectResults; ++rank) {
    for (std::size_t r = 0; r < hits.size() && placed.size() < kMaxProjectResults; ++r) {
      if (rank < hits[r].size()) placed.push_back({std::move(hits[r][rank]), r});
    }
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& a, const Placed& b) { return match_less(a.match, b.match); });
  std::vector<ProjectFileRef> results;
  results.reserve(placed.size());
  for (Placed& hit : placed) {
    const SearchRoot& root = roots[hit.root];
    results.push_back(
        {root.folder_id, root.folder_name, std::move(hit.match.path), std::string(hit.match.type)});
  }
  return results;
}

// Gathers the early hits of the roots of a project search's first group and hands the merged
// batch over once every one of them has offered its own.
class FirstBatchGather {
 public:
  FirstBatchGather(const std::vector<SearchRoot>& roots, std::size_t count,
                   const FirstBatch& deliver)
      : roots_(roots), hits_(count), waiting_(count), deliver_(deliver) {}

  // Root `index`'s best hits so far, ordered; none when its search was cancelled. Each root
  // offers once; the last one to do so delivers the batch, on its own thread.
  void offer(std::size_t index, std::optional<std::vector<Match>> hits) {
    std::vector<ProjectFileRef> batch;
    {
      const std::lock_guard guard(mutex_);
      if (hits) {
        hits_[index] = std::move(*hits);
      } else {
        cancelled_ = true;
      }
      if (--waiting_ != 0 || cancelled_) return;
      batch = merge_by_round_robin(hits_, roots_);
    }
    deliver_(batch);
  }

 private:
  const std::vector<SearchRoot>& roots_;
  std::mutex mutex_;
  std::vector<std::vector<Match>> hits_;
  std::size_t waiting_;
  bool cancelled_ = false;
  const FirstBatch& deliver_;
};

// The one search of one root, on the caller's thread.
struct SearchContext {
  const GenerationMarker* marker = nullptr;  // none for the single-folder search
  std::uint64_t generation = 0;
  std::size_t threads = 1;
  bool cancelled = false;
  FirstBatchGather* first = nullptr;  // the first batch the root takes part in, if any
  std::size_t index = 0;              // of the root in the first batch
  bool offered = false;               // to the first batch
};

// The kept hits, a heap with the worst on top, as an ordered list.
std::vector<Match> ordered_copy(const std::vector<Match>& heap) {
  std::vector<Match> copy = heap;
  std::sort_heap(copy.begin(), copy.end(), match_less);
  return copy;
}

// Offers the root's hits to its first batch, once.
void offer_first(SearchContext& context, std::optional<std::vector<Match>> hits) {
  if (context.first == nullptr || context.offered) return;
  context.offered = true;
  context.first->offer(context.index, std::move(hits));
}

bool marker_passed(const SearchContext& context) {
  return context.marker != nullptr && (*context.marker)->load() > context.generation;
}

// Scores the entries a walk of `root` hands out and keeps the 10 best, ordered.
std::vector<Match> search_root(const fs::path& root, std::string_view query,
                               SearchContext& context) {
  if (marker_passed(context)) {
    context.cancelled = true;
    offer_first(context, std::nullopt);
    return {};
  }
  walker::WalkOptions options;
  options.ignore.hidden = false;
  options.link_files = false;
  options.skip_dir = is_no_descent_name;
  options.threads = context.threads;

  const std::string& base = root.native();
  const std::size_t cut = base.size() + (base.ends_with('/') ? 0 : 1);
  std::vector<Match> best;  // a heap, the worst kept hit on top
  std::size_t visited = 0;
  std::size_t since_check = 0;
  // Scores one entry and keeps it among the 10 best when it is a hit.
  const auto consider = [&](std::string_view path, walker::EntryKind kind) {
    if (path.size() <= cut) return;
    const std::string_view relative = path.substr(cut);
    if (is_label_path(relative)) return;
    const bool ascii_clean = is_ascii(relative) && relative.find('\\') == relative.npos;
    std::string text;
    if (!ascii_clean) text = relative_text(relative);
    const std::string_view shown = ascii_clean ? relative : std::string_view(text);
    const std::optional<std::uint64_t> score = score_path(shown, query);
    if (!score) return;
    Match hit{std::string(shown), kind == walker::EntryKind::Directory ? kTypeDirectory : kTypeFile,
              *score};
    if (best.size() == kHitsPerRoot) {
      if (!match_less(hit, best.front())) return;
      std::pop_heap(best.begin(), best.end(), match_less);
      best.back() = std::move(hit);
    } else {
      best.push_back(std::move(hit));
    }
    std::push_heap(best.begin(), best.end(), match_less);
  };
  walker::walk_entries(
      root, options, vintrel::CancellationToken::never(),
      [&](std::string_view path, walker::EntryKind kind) {
        if (visited == kMaxEntriesPerRoot) return false;
        if (context.marker != nullptr && ++since_check == kMarkerCheckEntries) {
          since_check = 0;
          if (marker_passed(context)) {
            context.cancelled = true;
            return false;
          }
        }
        ++visited;
        consider(path, kind);
        if (visited == kFirstBatchEntries) offer_first(context, ordered_copy(best));
        return true;
      });
  if (context.cancelled) {
    offer_first(context, std::nullopt);
    return {};
  }
  std::sort_heap(best.begin(), best.end(), match_less);
  offer_first(context, best);
  return best;
}

vintrel::Result<fs::path, std::string> resolve_workspace_root(std::string_view workspace) {
  fs::path folder;
  if (workspace == "~") {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Err(std::string(kNoHome));
    folder = home;
  } else {
    folder = fs::path(std::string(workspace));
  }
  std::error_code error;
  fs::path canonical = fs::canonical(folder, error);
  if (error) {
    return Err(std::string(kCannotAccessWorkspace) + std::string(workspace) + ": " +
               error.message());
  }
  if (!fs::is_directory(canonical, error)) {
    return Err(std::string(kWorkspaceNotDir) + canonical.string());
  }
  return canonical;
}

// The children of the canonical `folder` inside `root`, folders first, then by lowered path.
vintrel::Result<std::vector<FileSearchResult>, std::string> read_children(const fs::path& root,
                                                                          const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return Err(std::string(kNotDir));
  fs::directory_iterator entries(folder, error);
  if (error) return Err(std::string(kReadDirFailed) + error.message());
  struct Child {
    FileSearchResult entry;
    std::string key;
  };
  std::vector<Child> children;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    const fs::file_status status = entries->symlink_status(entry_error);
    if (entry_error || fs::is_symlink(status)) continue;
    const fs::path relative = entries->path().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    std::string text = relative_text(relative.native());
    if (is_label_path(text)) continue;
    std::string key = lowered(text);
    children.push_back(
        {{std::move(text), std::string(fs::is_directory(status) ? kTypeDirectory : kTypeFile)},
         std::move(key)});
  }
  std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    const bool a_dir = a.entry.type == kTypeDirectory;
    const bool b_dir = b.entry.type == kTypeDirectory;
    if (a_dir != b_dir) return a_dir;
    return a.key < b.key;
  });
  std::vector<FileSearchResult> out;
  out.reserve(children.size());
  for (Child& child : children) out.push_back(std::move(child.entry));
  return out;
}

std::vector<FileSearchResult> as_results(std::vector<Match>&& hits) {
  std::vector<FileSearchResult> out;
  out.reserve(hits.size());
  for (Match& hit : hits) out.push_back({std::move(hit.path), std::string(hit.type)});
  return out;
}

struct GenerationRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, GenerationMarker> markers;
};

GenerationRegistry& generations() {
  static GenerationRegistry registry;
  return registry;
}

}  // namespace

Json to_json(const UnavailableFolder& folder) {
  Json out = Json::object();
  out["folder_id"] = folder.folder_id;
  out["folder_name"] = folder.folder_name;
  return out;
}

Json to_json(const FileSearchResult& result) {
  Json out = Json::object();
  out["path"] = result.path;
  out["type"] = result.type;
  return out;
}

Json to_json(const ProjectFileRef& ref) {
  Json out = Json::object();
  out["folder_id"] = ref.folder_id;
  out["folder_name"] = ref.folder_name;
  out["relative_path"] = ref.relative_path;
  out["type"] = ref.type;
  return out;
}

Json to_json(const ProjectSearchOutcome& outcome) {
  Json out = Json::object();
  out["results"] = Json::array();
  for (const ProjectFileRef& ref : outcome.results) out["results"].push_back(to_json(ref));
  out["unavailable_folders"] = Json::array();
  for (const UnavailableFolder& folder : outcome.unavailable_folders) {
    out["unavailable_folders"].push_back(to_json(folder));
  }
  out["generation"] = outcome.generation;
  out["cancelled"] = outcome.cancelled;
  return out;
}

std::string normalize_query(std::string_view query) {
  std::string_view text = vintrel::utf8::trim(query);
  while (text.starts_with("./")) text.remove_prefix(2);
  return lowered(text);
}

std::optional<std::uint64_t> score_path(std::string_view relative_path, std::string_view query) {
  if (query.empty()) {
    return static_cast<std::uint64_t>(std::count(relative_path.begin(), relative_path.end(), '/'));
  }
  thread_local std::string lower;
  lower_into(relative_path, lower);
  if (const std::size_t at = lower.find(query); at != std::string::npos) {
    return at + (lower.size() > query.size() ? lower.size() - query.size() : 0);
  }
  if (is_ascii(query) && is_ascii(lower)) {
    // One byte is one character: each of the query's bytes is looked for after the one before.
    std::uint64_t positions = 0;
    std::size_t from = 0;
    for (const char wanted : query) {
      const std::size_t found = lower.find(wanted, from);
      if (found == std::string::npos) return std::nullopt;
      positions += found;
      from = found + 1;
    }
    return lower.size() + positions;
  }
  // A subsequence of whole characters, each found at the first place after the one before.
  std::uint64_t positions = 0;
  std::size_t at = 0;
  std::uint64_t index = 0;  // in characters, of the character at `at`
  for (std::size_t q = 0; q < query.size();) {
    const vintrel::utf8::Decoded wanted = vintrel::utf8::decode_at(query, q);
    const std::string_view wanted_bytes = query.substr(q, wanted.length);
    q += wanted.length;
    bool found = false;
    while (at < lower.size()) {
      const vintrel::utf8::Decoded here = vintrel::utf8::decode_at(lower, at);
      const bool same = std::string_view(lower).substr(at, here.length) == wanted_bytes;
      at += here.length;
      ++index;
      if (same) {
        positions += index - 1;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return lower.size() + positions;
}

vintrel::Result<std::vector<FileSearchResult>, std::string> search(std::string_view workspace,
                                                                   std::string_view query) {
  auto root = resolve_workspace_root(workspace);
  if (!root) return Err(std::move(root).error());
  SearchContext context;
  context.threads = walker::default_threads();
  return as_results(search_root(*root, normalize_query(query), context));
}

vintrel::Result<std::vector<FileSearchResult>, std::string> list_dir(std::string_view workspace,
                                                                     std::string_view relative) {
  auto root = resolve_workspace_root(workspace);
  if (!root) return Err(std::move(root).error());
  auto folder = resolve_within_root(*root, relative);
  if (!folder) return Err(std::move(folder).error());
  return read_children(*root, *folder);
}

GenerationMarker begin_generation(std::string_view project_id, std::uint64_t generation) {
  GenerationRegistry& registry = generations();
  const std::lock_guard guard(registry.mutex);
  GenerationMarker& slot = registry.markers[std::string(project_id)];
  if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t seen = slot->load();
  while (seen < generation && !slot->compare_exchange_weak(seen, generation)) {
  }
  return slot;
}

ProjectSearchOutcome search_project(const std::vector<SearchRoot>& roots, std::string_view query,
                                    std::uint64_t generation, const GenerationMarker& marker,
                                    const FirstBatch& first_batch) {
  const std::string normalized = normalize_query(query);
  ProjectSearchOutcome outcome;
  outcome.generation = generation;
  std::vector<std::vector<Match>> hits(roots.size());
  std::optional<FirstBatchGather> gather;
  if (first_batch && !roots.empty()) {
    gather.emplace(roots, std::min(roots.size(), kRootsAtOnce), first_batch);
  }
  for (std::size_t first = 0; first < roots.size(); first += kRootsAtOnce) {
    const std::size_t last = std::min(roots.size(), first + kRootsAtOnce);
    // The walker's own helpers share the machine with the other roots' walks.
    const std::size_t threads =
        std::max<std::size_t>(1, walker::default_threads() / (last - first));
    std::vector<char> cancelled(last - first, 0);
    {
      std::vector<vintrel::Task> walks;
      walks.reserve(last - first);
      for (std::size_t i = first; i < last; ++i) {
        walks.push_back(
            vintrel::Task::spawn("file-search", [&, i](const vintrel::CancellationToken&) {
              SearchContext context{&marker, generation, threads, false};
              if (first == 0 && gather) {
                context.first = &*gather;
                context.index = i;
              }
              try {
                hits[i] = search_root(roots[i].path, normalized, context);
                cancelled[i - first] = context.cancelled ? 1 : 0;
              } catch (const std::exception&) {
                hits[i].clear();  // a failed walk places no hits
                offer_first(context, std::vector<Match>());
              }
            }));
      }
      for (vintrel::Task& walk : walks) walk.join();
    }
    if (std::find(cancelled.begin(), cancelled.end(), 1) != cancelled.end()) {
      outcome.cancelled = true;
      return outcome;
    }
  }

  outcome.results = merge_by_round_robin(hits, roots);
  return outcome;
}

vintrel::Result<SearchRoot, std::string> root_by_id(const std::vector<SearchRoot>& roots,
                                                    std::string_view folder_id) {
  for (const SearchRoot& root : roots) {
    if (root.folder_id == folder_id) return root;
  }
  return Err(std::string(kFolderUnavailable));
}

vintrel::Result<std::vector<ProjectFileRef>, std::string>
list_project_dir(const SearchRoot& root, std::string_view relative) {
  auto folder = resolve_within_root(root.path, relative);
  if (!folder) return Err(std::move(folder).error());
  auto children = read_children(root.path, *folder);
  if (!children) return Err(std::move(children).error());
  std::vector<ProjectFileRef> out;
  out.reserve(children->size());
  for (FileSearchResult& child : *children) {
    out.push_back({root.folder_id, root.folder_name, std::move(child.path), std::move(child.type)});
  }
  return out;
}

vintrel::Result<fs::path, std::string> resolve_within_root(const fs::path& root,
                                                           std::string_view relative) {
  std::string text(vintrel::utf8::trim(relative));
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  while (rest.size() >= 2 && rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.size() >= 2) {
    while (rest.size() > 1 && rest.ends_with('/')) rest.remove_suffix(1);
  }
  fs::path target = root;
  if (!rest.empty()) {
    const fs::path given{std::string(rest)};
    if (given.has_root_directory() || given.has_root_name()) return Err(std::string(kIllegalPath));
    for (const fs::path& part : given) {
      if (part == "..") return Err(std::string(kIllegalPath));
    }
    target /= given;
  }
  std::error_code error;
  fs::path canonical = fs::canonical(target, error);
  if (error) return Err(std::string(kCannotAccessPath) + error.message());
  if (!lies_within(root, canonical)) return Err(std::string(kOutsideRoot));
  return canonical;
}

}  // namespace kelvane::file_search
