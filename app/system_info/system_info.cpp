#include "app/system_info/system_info.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>

#include "app/app_home/settings_file.h"
#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::system_info {
namespace {

constexpr std::string_view kOsRelease = "/etc/os-release";

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The version of the WebKit library this process has loaded, as the library itself reports it;
// none in a process without it. Looked up by name rather than linked, so that a program reading
// these facts loads WebKit (and the 170 libraries below it, a fifth of a second at every start)
// only when it shows a web view: the desktop program links it, and most test programs do not.
std::optional<std::string> loaded_webkit_version() {
  using VersionPart = unsigned (*)();
  const auto part = [](const char* name) {
    return reinterpret_cast<VersionPart>(::dlsym(RTLD_DEFAULT, name));
  };
  const VersionPart major = part("webkit_get_major_version");
  const VersionPart minor = part("webkit_get_minor_version");
  const VersionPart micro = part("webkit_get_micro_version");
  if (major == nullptr || minor == nullptr || micro == nullptr) return std::nullopt;
  return std::to_string(major()) + "." + std::to_string(minor()) + "." + std::to_string(micro());
}

// Where the last `a` or `b` in `text` begins; npos when there is neither.
std::size_t last_of(std::string_view text, std::string_view a, std::string_view b) {
  const std::size_t x = text.rfind(a);
  const std::size_t y = text.rfind(b);
  if (x == std::string_view::npos) return y;
  if (y == std::string_view::npos) return x;
  return std::max(x, y);
}

// Where the first `a` or `b` at or after `from` begins; npos when there is neither.
std::size_t first_of(std::string_view text, std::size_t from, std::string_view a,
                     std::string_view b) {
  return std::min(text.find(a, from), text.find(b, from));
}

}  // namespace

std::optional<std::string> token(std::string_view text) {
  const std::string_view trimmed = vintrel::utf8::trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxFactLength) return std::nullopt;
  for (const char c : trimmed) {
    if (!token_char(c)) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> build_from_version_text(std::string_view text) {
  const std::size_t open = last_of(text, "(", "\xEF\xBC\x88");  // "（"
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t after = open + (text[open] == '(' ? 1 : 3);
  const std::size_t close = first_of(text, after, ")", "\xEF\xBC\x89");  // "）"
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t start = close;
  while (start > after && token_char(text[start - 1])) --start;
  if (start == close) return std::nullopt;
  return token(text.substr(start, close - start));
}

std::optional<std::string> version_triple(std::string_view release) {
  unsigned long parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= release.size() || release[pos] != '.') break;
      ++pos;
    }
    const std::size_t digits_from = pos;
    unsigned long value = 0;
    while (pos < release.size() && release[pos] >= '0' && release[pos] <= '9' &&
           pos - digits_from < 9) {
      value = value * 10 + static_cast<unsigned long>(release[pos] - '0');
      ++pos;
    }
    if (pos == digits_from) {
      if (i == 0) return std::nullopt;
      break;
    }
    parts[i] = value;
  }
  if (parts[0] < 1) return std::nullopt;
  return token(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
               std::to_string(parts[2]));
}

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view() : text.substr(feed + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = vintrel::utf8::trim(line.substr(key.size() + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return std::nullopt;
}

RuntimeFacts facts_of(const FactSources& sources) {
  RuntimeFacts facts;
  facts.os_version = version_triple(sources.kernel_release);
  if (sources.os_release_text) {
    auto text = os_release_value(*sources.os_release_text, "VERSION");
    if (!text) text = os_release_value(*sources.os_release_text, "PRETTY_NAME");
    if (text) facts.os_build = build_from_version_text(*text);
  }
  if (sources.webview_version) facts.webview_version = token(*sources.webview_version);
  // LANGUAGE is a list in order of preference; its first entry is the user's language.
  if (sources.language) {
    const std::string_view list = *sources.language;
    facts.locale = token(list.substr(0, list.find(':')));
  }
  if (!facts.locale && sources.lang) facts.locale = token(*sources.lang);
  return facts;
}

FactSources this_machine() {
  FactSources sources;
  struct utsname names {};
  if (::uname(&names) == 0) sources.kernel_release = names.release;
  sources.os_release_text = settings_file::read_text(std::string(kOsRelease));
  sources.webview_version = loaded_webkit_version();
  sources.language = env_text("LANGUAGE");
  sources.lang = env_text("LANG");
  return sources;
}

const RuntimeFacts& runtime_facts() {
  static const RuntimeFacts facts = facts_of(this_machine());
  return facts;
}

vintrel::json::Json to_json(const RuntimeFacts& facts) {
  namespace json = vintrel::json;
  json::Json out = json::Json::object();
  out["os_build"] = json::or_null(facts.os_build);
  out["os_version"] = json::or_null(facts.os_version);
  out["webview_engine"] = facts.webview_engine;
  out["webview_version"] = json::or_null(facts.webview_version);
  return out;
}

vintrel::json::Json runtime_facts_json() {
  return to_json(runtime_facts());
}

}  // namespace kelvane::system_info
