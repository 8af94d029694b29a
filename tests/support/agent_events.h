// Picking the events of one form out of what an agent emitted, in a test.
//
//   for (const auto& warning : all_of<AgentEvent::Warning>(events)) texts.push_back(warning.message);
#pragma once

#include <vector>

#include "engine/kernel/event.h"

namespace kelvane::testing {

// The events of one form, in order.
template <class Form>
[[nodiscard]] std::vector<Form> all_of(const std::vector<vintrel::kernel::AgentEvent>& events) {
  std::vector<Form> found;
  for (const vintrel::kernel::AgentEvent& event : events) {
    if (const auto* form = event.get_if<Form>()) found.push_back(*form);
  }
  return found;
}

}  // namespace kelvane::testing
