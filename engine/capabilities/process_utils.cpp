#include "engine/capabilities/process_utils.h"

#include <cstdlib>

#include "engine/toolkit/utf8.h"

namespace vintrel::capabilities::process_utils {
namespace {

std::string normalized(std::string_view value) {
  std::string out(utf8::trim(value));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_c_or_posix(std::string_view value) {
  const std::string v = normalized(value);
  return v.empty() || v == "c" || v == "posix";
}

bool mentions_utf8(std::string_view value) {
  const std::string v = normalized(value);
  return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
}

// A codeset without a language ("UTF-8"), which names no locale.
bool is_bare_codeset(std::string_view value) {
  const std::string v = normalized(value);
  return v == "utf-8" || v == "utf8";
}

}  // namespace

std::map<std::string, std::string> utf8_locale_overrides() {
  std::map<std::string, std::string> env;
  for (std::string_view name : kLocaleVariables) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) continue;
    env[key] = utf8::is_valid(value) ? value : "";
  }

  if (const auto all = env.find("LC_ALL"); all != env.end()) {
    // A full UTF-8 locale in LC_ALL already wins over the other two. Any other LC_ALL (C, a bare
    // codeset, a locale of another codeset) would win over them just the same and leave the
    // child without UTF-8, so it goes.
    if (mentions_utf8(all->second) && !is_bare_codeset(all->second)) return env;
    env.erase(all);
  }

  // A bare codeset is no locale name to glibc, and one unknown name leaves the child in ASCII.
  const auto ctype = env.find("LC_CTYPE");
  if (ctype == env.end() || !mentions_utf8(ctype->second) || is_bare_codeset(ctype->second)) {
    env["LC_CTYPE"] = kUtf8Ctype;
  }

  const auto lang = env.find("LANG");
  if (lang == env.end() || is_c_or_posix(lang->second) || is_bare_codeset(lang->second)) {
    env["LANG"] = kUtf8Lang;
  }
  return env;
}

}  // namespace vintrel::capabilities::process_utils
