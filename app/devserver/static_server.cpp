/*
 * Picks the HTML file a preview opens on, checks files a caller wants to preview, and answers HTTP
 * requests for a folder's files. `StaticServer::start` hands `LoopbackServer` a callback that
 * passes each request through `serve_static_request` and `http_response_text`. A request must pass
 * the host check, then the checks on its path as text, then the checks on the real path after
 * links are resolved; only then is the file read. The callback shares just the root and entry in
 * `State`, which stay unchanged while the server runs.
 */
#include "app/devserver/static_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <system_error>
#include <vector>

#include "app/devserver/detect.h"
#include "app/devserver/loopback_server.h"
#include "engine/i18n/texts.h"
#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using vintrel::i18n::TextKey;

// The search for an entry file stops at this depth below the working folder.
constexpr int kEntrySearchDepth = 3;

struct Latest {
  fs::path path;
  fs::file_time_type time;
};

// Walks the tree depth first, with `best` carrying the newest file found so far through all the
// calls. The working folder is depth 0, so "a/b/x.html" is found in a folder at depth 2, while
// "a/b/c" is depth 3 and returns at once. The limit also ends a walk through a directory link that
// points back up. A folder that cannot be opened is passed over.
void find_latest_html(const fs::path& dir, int depth, std::optional<Latest>& best) {
  if (depth == kEntrySearchDepth || is_ignored_project_dir(dir)) return;
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    std::error_code kind_error;
    if (it->is_directory(kind_error) && !kind_error) {
      find_latest_html(it->path(), depth + 1, best);
      continue;
    }
    if (!is_html_file(it->path())) continue;
    std::error_code time_error;
    // A file whose time cannot be read counts as dated 1970, so it normally wins only when nothing
    // else was found. On equal times the file met first stays.
    fs::file_time_type time = fs::last_write_time(it->path(), time_error);
    if (time_error)
      time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!best || time > best->time) best = Latest{it->path(), time};
  }
}

// True when `path` lies under `root`, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Comparing components rather than characters keeps "/work/site2" from passing as part of
  // "/work/site". Links and ".." are not resolved here, so callers pass canonical paths. A path
  // equal to the root also counts as under it.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// True when some component of the slash-separated path starts with a dot: ".", "..", ".env".
bool has_dot_component(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    // Without a further slash, `find` gives `npos` and `substr` takes the whole rest, so the last
    // component is tested too. Empty parts, as in "a//b", are passed over.
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  // `std::tolower` is undefined for negative values, hence the `unsigned char` parameter for bytes
  // above 127.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of the request's Host header; none when it has none.
StaticResponse forbidden() {
  return {403, "text/plain", "forbidden"};
}

StaticResponse not_found() {
  return {404, "text/plain", "not found"};
}

}  // namespace

std::optional<fs::path> detect_html_entry(const fs::path& working_dir) {
  std::error_code error;
  const fs::path index = working_dir / "index.html";
  if (fs::is_regular_file(index, error)) return index;
  std::optional<Latest> best;
  find_latest_html(working_dir, 0, best);
  if (!best) return std::nullopt;
  return best->path;
}

bool is_html_file(const fs::path& path) {
  const std::string extension = path.extension().native();
  // A size below 2 covers both no extension and a lone dot, as in "page.".
  if (extension.size() < 2 || !vintrel::utf8::is_valid(extension)) return false;
  const std::string name = lower(std::string_view(extension).substr(1));
  return name == "html" || name == "htm";
}

bool can_preview(const fs::path& dir) {
  return detect(dir).has_value() || detect_html_entry(dir).has_value();
}

bool use_dev_server_for(const fs::path& working_dir, const fs::path& file, bool static_only) {
  if (static_only) return false;
  const auto project = detect(working_dir);
  if (!project) return false;
  std::error_code error;
  // `file` is compared as it comes, so it must already be canonical, as `resolve_preview_file`
  // returns it. A missing index.html sets the error and gives false.
  const fs::path index = fs::canonical(project->dir / "index.html", error);
  return !error && index == file;
}

vintrel::Result<fs::path, std::string> resolve_preview_file(const fs::path& working_dir,
                                                            const fs::path& path) {
  std::error_code error;
  const fs::path root = fs::canonical(working_dir, error);
  if (error)
    return vintrel::Err(vintrel::i18n::t_format(TextKey::PreviewNoWorkspace, {error.message()}));
  const fs::path candidate = path.native().starts_with('/') ? path : working_dir / path;
  const fs::path file = fs::canonical(candidate, error);
  if (error)
    return vintrel::Err(vintrel::i18n::t_format(TextKey::PreviewFileMissing, {error.message()}));
  // Both checks look at the link's target: a link "a.html" inside the folder is refused when it
  // leads outside or to "notes.txt".
  if (!lies_under(file, root))
    return vintrel::Err(std::string(vintrel::i18n::t(TextKey::WorkspaceFileOutsidePreview)));
  if (!is_html_file(file))
    return vintrel::Err(std::string(vintrel::i18n::t(TextKey::PreviewNotHtml)));
  return file;
}

std::string_view content_type(const fs::path& path) {
  const std::string extension = path.extension().native();
  // `substr(1)` drops the dot and would throw on an empty view. The returned views are of string
  // literals, so they outlive the local `extension`.
  const std::string_view name =
      extension.empty() ? std::string_view() : std::string_view(extension).substr(1);
  if (name == "html" || name == "htm") return "text/html; charset=utf-8";
  if (name == "css") return "text/css; charset=utf-8";
  if (name == "js" || name == "mjs") return "text/javascript; charset=utf-8";
  if (name == "json") return "application/json; charset=utf-8";
  if (name == "png") return "image/png";
  if (name == "jpg" || name == "jpeg") return "image/jpeg";
  if (name == "gif") return "image/gif";
  if (name == "svg") return "image/svg+xml";
  if (name == "webp") return "image/webp";
  if (name == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::string http_response_text(const StaticResponse& response) {
  const std::string_view reason = response.status == 404   ? "Not Found"
                                  : response.status == 403 ? "Forbidden"
                                                           : "OK";
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason) +
                     "\r\nContent-Type: " + response.content_type +
                     "\r\nContent-Length: " + std::to_string(response.body.size()) +
                     "\r\nCache-Control: no-cache\r\n\r\n";
  text += response.body;
  return text;
}

StaticResponse serve_static_request(std::string_view request_bytes, const fs::path& root,
                                    const fs::path& entry, std::uint16_t port) {
  const std::string request = vintrel::utf8::decode_lossy(request_bytes);
  if (!is_own_loopback_host(request, port)) return forbidden();
  const std::string target = request_target(request);
  std::string_view path = target;
  // The query is cut off before decoding, so an encoded "%3F" stays part of the file name.
  path = path.substr(0, path.find('?'));

  fs::path file;
  if (path == "/") {
    file = root / entry;
  } else {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Joining `root` with an absolute path would discard `root`, so the leading slashes go first.
    // The decoded form needs its own dot check: "a%2F.env" is a single harmless-looking component
    // until it becomes "a/.env".
    const std::string decoded = vintrel::utf8::decode_lossy(vintrel::text::percent_decode(path));
    if (has_dot_component(path) || has_dot_component(decoded)) return forbidden();
    file = root / decoded;
  }
  std::error_code error;
  // A folder stands for its index.html; when it has none, `canonical` fails below and the answer
  // is 404.
  if (fs::is_directory(file, error)) file /= "index.html";
  const fs::path canonical = fs::canonical(file, error);
  if (error) return not_found();
  // This compares the real path with `root`, which must therefore be canonical itself. It also
  // refuses what is neither a folder nor a regular file, such as a pipe, before anything tries to
  // read it.
  if (!lies_under(canonical, root) || !fs::is_regular_file(canonical, error)) return forbidden();
  // A link inside the folder that leads into a hidden part of it is refused like a hidden path.
  if (has_dot_component(canonical.lexically_relative(root).generic_string())) return forbidden();
  auto body = read_whole_file(canonical);
  if (!body) return not_found();
  return {200, std::string(content_type(canonical)), std::move(*body)};
}

struct StaticServer::State {
  fs::path root;
  fs::path entry;
  std::unique_ptr<LoopbackServer> server;
};

vintrel::Result<std::unique_ptr<StaticServer>, std::string>
StaticServer::start(fs::path root, fs::path entry, std::optional<std::uint16_t> fixed_port) {
  auto state = std::make_unique<State>();
  state->root = std::move(root);
  state->entry = std::move(entry);
  // The callback keeps this plain pointer. It stays valid because `State` lives on the heap and
  // does not move when its `unique_ptr` does. Root and entry are set before the listener starts,
  // since a request may arrive before `state->server` is assigned; the callback must not use that
  // member.
  State* raw = state.get();
  auto server = LoopbackServer::start(
      fixed_port, kRequestReadBytes, [raw](std::string_view request, std::uint16_t port) {
        return http_response_text(serve_static_request(request, raw->root, raw->entry, port));
      });
  if (!server) return vintrel::Err(std::move(server).error());
  state->server = std::move(*server);
  return std::unique_ptr<StaticServer>(new StaticServer(std::move(state)));
}

StaticServer::StaticServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

StaticServer::~StaticServer() {
  // The listener goes first, so that no request reads the folder while it is dropped.
  state_->server.reset();
}

std::uint16_t StaticServer::port() const {
  return state_->server->port();
}

}  // namespace kelvane::devserver
