/*
 * Swaps a leading marker line for the note; both end in a line feed, so the result's layout stays.
 */
#include "app/kernel_host/approval_store/recovered_result.h"

namespace kelvane::approval_store {

std::string recovered_result_text(std::string_view text) {
  if (!text.starts_with(kRecoveryMarkerLine)) return std::string(text);
  std::string shown(kRecoveredResultNote);
  shown += text.substr(kRecoveryMarkerLine.size());
  return shown;
}

}  // namespace kelvane::approval_store
