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
#include <sstream>
#include <system_error>
#include <vector>

#include "app/devserver/detect.h"
#include "engine/toolkit/percent_decode.h"
#include "engine/toolkit/task.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"
#include "engine/toolkit/write_all.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoWorkspace = "读取工作区失败：";
constexpr std::string_view kNoPreviewFile = "预览文件不存在：";
constexpr std::string_view kOutsideWorkspace = "只能预览当前工作区内的文件";
constexpr std::string_view kNotHtml = "只能预览 .html/.htm 文件";
// The search for an entry file stops at this depth below the working folder.
constexpr int kEntrySearchDepth = 3;

struct Latest {
  fs::path path;
  fs::file_time_type time;
};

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
    fs::file_time_type time = fs::last_write_time(it->path(), time_error);
    if (time_error)
      time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!best || time > best->time) best = Latest{it->path(), time};
  }
}

// True when `path` lies under `root`, component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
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
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part.front() == '.') return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of the request's Host header; none when it has none.
std::optional<std::string_view> host_header(std::string_view request) {
  std::size_t at = request.find('\n');
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    at = request.find('\n', start);
    std::string_view line = request.substr(start, at == std::string_view::npos ? at : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;  // the end of the head
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (lower(line.substr(0, colon)) != "host") continue;
    return vintrel::utf8::trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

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
  const fs::path index = fs::canonical(project->dir / "index.html", error);
  return !error && index == file;
}

vintrel::Result<fs::path, std::string> resolve_preview_file(const fs::path& working_dir,
                                                            const fs::path& path) {
  std::error_code error;
  const fs::path root = fs::canonical(working_dir, error);
  if (error) return vintrel::Err(std::string(kNoWorkspace) + error.message());
  const fs::path candidate = path.native().starts_with('/') ? path : working_dir / path;
  const fs::path file = fs::canonical(candidate, error);
  if (error) return vintrel::Err(std::string(kNoPreviewFile) + error.message());
  if (!lies_under(file, root)) return vintrel::Err(std::string(kOutsideWorkspace));
  if (!is_html_file(file)) return vintrel::Err(std::string(kNotHtml));
  return file;
}

std::string_view content_type(const fs::path& path) {
  const std::string extension = path.extension().native();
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
  const auto host = host_header(request);
  const std::string suffix = ":" + std::to_string(port);
  if (!host || (*host != "127.0.0.1" + suffix && *host != "localhost" + suffix)) {
    return forbidden();
  }
  const std::string_view first_line = std::string_view(request).substr(0, request.find('\n'));
  std::istringstream words{std::string(first_line)};
  std::string method;
  std::string target;
  words >> method >> target;
  if (target.empty()) target = "/";
  std::string_view path = target;
  path = path.substr(0, path.find('?'));

  fs::path file;
  if (path == "/") {
    file = root / entry;
  } else {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string decoded = vintrel::utf8::decode_lossy(vintrel::text::percent_decode(path));
    if (has_dot_component(path) || has_dot_component(decoded)) return forbidden();
    file = root / decoded;
  }
  std::error_code error;
  if (fs::is_directory(file, error)) file /= "index.html";
  const fs::path canonical = fs::canonical(file, error);
  if (error) return not_found();
  if (!lies_under(canonical, root) || !fs::is_regular_file(canonical, error)) return forbidden();
  // A link inside the folder that leads into a hidden part of it is refused like a hidden path.
  if (has_dot_component(canonical.lexically_relative(root).generic_string())) return forbidden();
  auto body = read_whole_file(canonical);
  if (!body) return not_found();
  return {200, std::string(content_type(canonical)), std::move(*body)};
}

struct StaticServer::State {
  vintrel::UniqueFd listener;
  vintrel::UniqueFd stopping;  // an eventfd, readable once the server is dropped
  fs::path root;
  fs::path entry;
  std::uint16_t port = 0;

  struct Connection {
    vintrel::Task task;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::mutex mutex;
  std::list<Connection> connections;
  vintrel::Task accept_task;

  // Waits until `fd` is readable or the server stops; false when it stops first.
  bool wait_readable(int fd) const {
    pollfd polled[2] = {{fd, POLLIN, 0}, {stopping.get(), POLLIN, 0}};
    while (true) {
      if (::poll(polled, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (polled[1].revents != 0) return false;
      if (polled[0].revents != 0) return true;
    }
  }

  void serve(vintrel::UniqueFd connection) const {
    if (!wait_readable(connection.get())) return;
    std::string request(kRequestReadBytes, '\0');
    ssize_t n = -1;
    do {
      n = ::read(connection.get(), request.data(), request.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return;
    request.resize(static_cast<std::size_t>(n));
    const std::string response =
        http_response_text(serve_static_request(request, root, entry, port));
    (void)vintrel::write_all(connection.get(), response);
  }

  void accept_loop() {
    while (wait_readable(listener.get())) {
      vintrel::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      std::lock_guard guard(mutex);
      connections.remove_if([](const Connection& c) { return c.done->load(); });
      Connection& added = connections.emplace_back();
      added.task = vintrel::Task::spawn(
          "preview-request", [this, done = added.done,
                              fd = std::make_shared<vintrel::UniqueFd>(std::move(connection))](
                                 const vintrel::CancellationToken&) {
            serve(std::move(*fd));
            done->store(true);
          });
    }
  }
};

vintrel::Result<std::unique_ptr<StaticServer>, std::string>
StaticServer::start(fs::path root, fs::path entry, std::optional<std::uint16_t> fixed_port) {
  const auto listen_on = [](std::uint16_t port) -> vintrel::Result<vintrel::UniqueFd, std::string> {
    vintrel::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return vintrel::Err(std::string(std::strerror(errno)));
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), kListenBacklog) != 0) {
      return vintrel::Err(std::string(std::strerror(errno)));
    }
    return socket;
  };
  auto state = std::make_unique<State>();
  if (fixed_port) {
    if (auto bound = listen_on(*fixed_port)) state->listener = std::move(*bound);
  }
  if (!state->listener) {
    auto bound = listen_on(0);
    if (!bound) return vintrel::Err(std::move(bound).error());
    state->listener = std::move(*bound);
  }
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return vintrel::Err(std::string(std::strerror(errno)));
  }
  state->port = ntohs(local.sin_port);
  state->stopping = vintrel::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stopping) return vintrel::Err(std::string(std::strerror(errno)));
  state->root = std::move(root);
  state->entry = std::move(entry);
  State* raw = state.get();
  state->accept_task = vintrel::Task::spawn(
      "preview-accept", [raw](const vintrel::CancellationToken&) { raw->accept_loop(); });
  return std::unique_ptr<StaticServer>(new StaticServer(std::move(state)));
}

StaticServer::StaticServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

StaticServer::~StaticServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(state_->stopping.get(), &one, sizeof one);
  state_->accept_task.stop();
  std::list<State::Connection> connections;
  {
    std::lock_guard guard(state_->mutex);
    connections.swap(state_->connections);
  }
  connections.clear();  // each task joins as it goes
}

std::uint16_t StaticServer::port() const {
  return state_->port;
}

}  // namespace kelvane::devserver
