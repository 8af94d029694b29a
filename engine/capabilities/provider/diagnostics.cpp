/*
 * Formats an event as one text line for the log, unless its level lies below the atomic minimum
 * that set_min_level writes and enabled reads.
 */
#include "engine/capabilities/provider/diagnostics.h"

#include <atomic>

#include "engine/toolkit/log.h"

namespace vintrel::provider::diag {
namespace {

std::atomic<Level> min_level{Level::Info};

std::string_view level_name(Level level) {
  switch (level) {
  case Level::Debug: return "DEBUG";
  case Level::Info: return "INFO";
  case Level::Warn: return "WARN";
  }
  return "INFO";
}

}  // namespace

void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level)) return;
  std::string text(level_name(level));
  text += ' ';
  text += message;
  for (const Field& field : fields) {
    text += ' ';
    text += field.name;
    text += '=';
    text += field.value;
  }
  log::line(kComponent, text);
}

void set_min_level(Level level) {
  min_level.store(level, std::memory_order_relaxed);
}

bool enabled(Level level) {
  // Relies on Level being declared from least to most severe: with the minimum at Info (1), Debug
  // (0) is dropped and Warn (2) passes.
  return static_cast<int>(level) >= static_cast<int>(min_level.load(std::memory_order_relaxed));
}

}  // namespace vintrel::provider::diag
