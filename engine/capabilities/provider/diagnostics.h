// Structured diagnostic events of the model providers: a fixed message and named fields, written
// as one "[provider] LEVEL message name=value ..." line through the engine's log.
//
// Debug events are dropped unless the level is lowered (tests do this to read them).
//
//   diag::event(diag::Level::Warn, "provider open retry budget exhausted",
//               {{"phase", "response_headers"}, {"budget_ms", "180000"}});
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vintrel::provider::diag {

enum class Level { Debug, Info, Warn };

struct Field {
  std::string_view name;
  std::string value;
};

// The component tag of every provider diagnostic line.
inline constexpr std::string_view kComponent = "provider";

void event(Level level, std::string_view message, std::initializer_list<Field> fields = {});

// The lowest level that is written (Info at start).
void set_min_level(Level level);
[[nodiscard]] bool enabled(Level level);

}  // namespace vintrel::provider::diag
