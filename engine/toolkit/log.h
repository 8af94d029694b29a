// Diagnostics: one line on standard error per event, beginning with the component's tag.
//
//   log::line("agent_runtime", "session restarted");  // "[agent_runtime] session restarted"
//
// Never format a secret into a diagnostic line.
#pragma once

#include <functional>
#include <string_view>

namespace vintrel::log {

// Writes "[component] message" and a line feed in one write, so lines of concurrent threads never
// interleave.
void line(std::string_view component, std::string_view message);

// Sends every line to `sink` instead of standard error (tests read diagnostics this way); an empty
// function restores standard error. Returns the sink that was set before.
std::function<void(std::string_view)> set_sink(std::function<void(std::string_view)> sink);

}  // namespace vintrel::log
