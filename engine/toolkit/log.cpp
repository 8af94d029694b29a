/*
 * Builds each line before locking, then hands it to the installed sink or standard error under the
 * one mutex that also guards replacing the sink.
 */
#include "engine/toolkit/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "engine/toolkit/write_all.h"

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
  // Nothing sensible to do when standard error is gone.
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace

void line(std::string_view component, std::string_view message) {
  std::string text;
  // The 4 covers both brackets, the space and the line feed.
  text.reserve(component.size() + message.size() + 4);
  text += '[';
  text += component;
  text += "] ";
  text += message;
  text += '\n';
  // Held while the sink runs, so a sink must not call line or set_sink: the mutex is not
  // recursive.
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
