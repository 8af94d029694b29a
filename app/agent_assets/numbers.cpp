/*
 * Scans the text once, closing a run at any byte that is neither digit nor comma.
 */
#include "app/agent_assets/numbers.h"

namespace kelvane::agent_assets {

std::vector<std::string> extract_numbers(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      run += c;
    } else if (c != ',' && !run.empty()) {
      runs.push_back(std::move(run));
      // A moved-from string has unspecified content.
      run.clear();
    }
  }
  if (!run.empty()) runs.push_back(std::move(run));
  return runs;
}

}  // namespace kelvane::agent_assets
