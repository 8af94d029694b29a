#include "app/devserver/detect.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/capabilities/tools/web/url.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/unique_fd.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::devserver {
namespace {

namespace fs = std::filesystem;
using vintrel::json::Json;

constexpr std::array<std::string_view, 5> kIgnoredDirs = {".git", "dist", ".next", "target",
                                                          "node_modules"};
constexpr std::array<std::string_view, 3> kScripts = {"dev", "start", "serve"};
// Ports below this are never a dev server's own choice.
constexpr std::uint16_t kLowestDevPort = 1024;

struct FrameworkPort {
  std::string_view keyword;
  std::uint16_t port;
};
// Searched in this order: "vitepress" before "vite", "ng " with its space.
constexpr std::array<FrameworkPort, 13> kFrameworkPorts = {{
    {"vitepress", 5173},
    {"vite", 5173},
    {"react-scripts", 3000},
    {"next", 3000},
    {"nuxt", 3000},
    {"remix", 3000},
    {"docusaurus", 3000},
    {"ng ", 4200},
    {"angular", 4200},
    {"astro", 4321},
    {"vue-cli-service", 8080},
    {"webpack", 8080},
    {"gatsby", 8000},
}};

// The "scripts" object of the folder's package.json.
std::optional<Json> package_scripts(const fs::path& dir) {
  const auto text = read_whole_file(dir / "package.json");
  if (!text) return std::nullopt;
  const Json document = vintrel::json::parse_or_discarded(*text);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  const auto scripts = document.find("scripts");
  if (scripts == document.end() || !scripts->is_object()) return std::nullopt;
  return *scripts;
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  std::uint16_t port = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return port;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

std::optional<std::uint16_t> port_flag(std::string_view command) {
  const std::vector<std::string_view> list = words(command);
  constexpr std::string_view kFlag = "--port";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].starts_with(kFlag)) continue;
    std::string_view rest = list[i].substr(kFlag.size());
    while (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) rest.remove_prefix(1);
    rest = trim(rest);
    if (!rest.empty()) {
      if (auto port = read_port(rest)) return port;
    }
    if (i + 1 < list.size()) {
      if (auto port = read_port(list[i + 1])) return port;
    }
  }
  return std::nullopt;
}

// The first PORT of ".env.local", then ".env", that reads as a number.
std::optional<std::uint16_t> env_file_port(const fs::path& dir) {
  for (std::string_view name : {".env.local", ".env"}) {
    const auto text = read_whole_file(dir / name);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string raw;
    while (std::getline(lines, raw)) {
      const std::string_view line = trim(raw);
      if (line.empty() || line.starts_with('#') || line.size() < 5) continue;
      std::string_view value;
      if (line.starts_with("PORT=")) {
        value = line.substr(5);
      } else if (line.starts_with("PORT =")) {
        value = line.substr(6);
      } else {
        continue;
      }
      value = trim(value);
      while (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '"' || value.back() == '\'')) {
        value.remove_suffix(1);
      }
      if (auto port = read_port(value)) return port;
    }
  }
  return std::nullopt;
}

void add_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
}

// The line without its CSI escape sequences (ESC "[" ... final byte 0x40-0x7E).
std::string without_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < line.size() && !(line[end] >= 0x40 && line[end] <= 0x7e)) ++end;
      i = end;  // past the final byte, or the end of the line
      continue;
    }
    out += line[i];
  }
  return out;
}

// Where a candidate address ends: a character with the Unicode White_Space property, or ESC.
std::size_t candidate_end(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (at < text.size()) {
    const vintrel::utf8::Decoded decoded = vintrel::utf8::decode_at(text, at);
    if (decoded.valid &&
        (decoded.code_point == 0x1b || vintrel::utf8::is_white_space(decoded.code_point))) {
      return at;
    }
    at += decoded.length;
  }
  return at;
}

std::optional<std::string> local_candidate(std::string_view text, std::string_view prefix) {
  const std::size_t start = text.find(prefix);
  if (start == std::string_view::npos) return std::nullopt;
  std::string candidate(text.substr(start, candidate_end(text, start) - start));
  while (!candidate.empty() && (candidate.back() == '"' || candidate.back() == '\'' ||
                                candidate.back() == ')' || candidate.back() == ',')) {
    candidate.pop_back();
  }
  if (candidate.find("localhost") == std::string::npos &&
      candidate.find("127.0.0.1") == std::string::npos &&
      candidate.find("0.0.0.0") == std::string::npos) {
    return std::nullopt;
  }
  for (std::size_t at = candidate.find("0.0.0.0"); at != std::string::npos;
       at = candidate.find("0.0.0.0", at)) {
    candidate.replace(at, 7, "localhost");
    at += 9;
  }
  const auto url = vintrel::tools::Url::parse(candidate);
  if (!url || !url->port() || *url->port() == 0) return std::nullopt;
  return candidate;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::string DetectedProject::command() const {
  return package_manager + " run " + script;
}

std::optional<PackageScript> detect_package_manager(const fs::path& dir) {
  const auto scripts = package_scripts(dir);
  if (!scripts) return std::nullopt;
  const auto chosen = std::find_if(kScripts.begin(), kScripts.end(), [&](std::string_view name) {
    return scripts->contains(std::string(name));
  });
  if (chosen == kScripts.end()) return std::nullopt;
  std::error_code ignored;
  std::string manager = "npm";
  if (fs::exists(dir / "pnpm-lock.yaml", ignored)) {
    manager = "pnpm";
  } else if (fs::exists(dir / "yarn.lock", ignored)) {
    manager = "yarn";
  } else if (fs::exists(dir / "bun.lockb", ignored)) {
    manager = "bun";
  }
  return PackageScript{std::move(manager), std::string(*chosen)};
}

std::optional<DetectedProject> detect(const fs::path& working_dir) {
  if (auto found = detect_package_manager(working_dir)) {
    return DetectedProject{working_dir, std::move(found->package_manager),
                           std::move(found->script)};
  }
  std::error_code error;
  fs::directory_iterator entries(working_dir, error);
  if (error) return std::nullopt;
  std::vector<fs::path> dirs;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || kind_error) continue;
    if (is_ignored_project_dir(it->path())) continue;
    dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const fs::path& dir : dirs) {
    if (auto found = detect_package_manager(dir)) {
      return DetectedProject{dir, std::move(found->package_manager), std::move(found->script)};
    }
  }
  return std::nullopt;
}

bool is_ignored_project_dir(const fs::path& path) {
  const std::string name = path.filename().native();
  return std::find(kIgnoredDirs.begin(), kIgnoredDirs.end(), name) != kIgnoredDirs.end();
}

std::string script_command(const fs::path& dir, std::string_view script) {
  const auto scripts = package_scripts(dir);
  if (!scripts) return {};
  const auto value = scripts->find(std::string(script));
  if (value == scripts->end() || !value->is_string()) return {};
  return value->get<std::string>();
}

std::vector<std::uint16_t> candidate_dev_ports(const fs::path& dir, std::string_view script) {
  const std::string command = script_command(dir, script);
  std::vector<std::uint16_t> ports;
  if (auto port = port_flag(command); port && *port >= kLowestDevPort) add_port(ports, *port);
  if (auto port = env_file_port(dir); port && *port >= kLowestDevPort) add_port(ports, *port);
  std::string lower = command;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const FrameworkPort& framework : kFrameworkPorts) {
    if (lower.find(framework.keyword) != std::string::npos) {
      add_port(ports, framework.port);
      break;
    }
  }
  return ports;
}

std::optional<std::uint16_t> preview_port_override() {
  const char* value = std::getenv("KELVANE_PREVIEW_PORT");
  if (value == nullptr || !vintrel::utf8::is_valid(value)) return std::nullopt;
  const auto port = read_port(trim(value));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

std::optional<std::string> find_url(std::string_view line) {
  const std::string text = without_escapes(line);
  for (std::string_view prefix : {"http://", "https://"}) {
    if (auto found = local_candidate(text, prefix)) return found;
  }
  return std::nullopt;
}

std::optional<HostPort> parse_host_port(std::string_view url) {
  const auto parsed = vintrel::tools::Url::parse(url);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  const std::optional<std::uint16_t> port =
      parsed->port() ? parsed->port() : default_port(parsed->scheme());
  if (!port) return std::nullopt;
  return HostPort{parsed->host(), *port};
}

bool can_connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return false;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    vintrel::UniqueFd socket(::socket(address->ai_family,
                                      address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                      address->ai_protocol));
    if (!socket) continue;
    if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) continue;
    pollfd polled{socket.get(), POLLOUT, 0};
    if (::poll(&polled, 1, static_cast<int>(timeout.count())) <= 0) continue;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0) {
      return true;
    }
  }
  return false;
}

bool probe_url(std::string_view url) {
  const auto target = parse_host_port(url);
  return target && can_connect(target->host, target->port, kProbeConnectTimeout);
}

std::string url_path(const fs::path& relative) {
  std::string out;
  bool first = true;
  for (const fs::path& part : relative) {
    std::string text = part.native();
    if (!vintrel::utf8::is_valid(text)) continue;
    if (text.empty()) continue;
    std::string encoded;
    for (char c : text) {
      if (c == ' ') {
        encoded += "%20";
      } else {
        encoded += c;
      }
    }
    if (!first && !(out.size() == 1 && out == "/")) out += '/';
    out += encoded;
    first = false;
  }
  return out;
}

}  // namespace kelvane::devserver
