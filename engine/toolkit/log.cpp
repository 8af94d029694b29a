#include "engine/toolkit/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace vintrel::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& current_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;  // nothing sensible to do when standard error is gone
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void line(std::string_view component, std::string_view message) {
  std::string text;
  text.reserve(component.size() + message.size() + 4);
  text += '[';
  text += component;
  text += "] ";
  text += message;
  text += '\n';
  std::lock_guard guard(sink_mutex());
  if (current_sink()) {
    current_sink()(text);
  } else {
    write_stderr(text);
  }
}

std::function<void(std::string_view)> set_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard guard(sink_mutex());
  std::swap(current_sink(), sink);
  return sink;
}

}  // namespace vintrel::log
