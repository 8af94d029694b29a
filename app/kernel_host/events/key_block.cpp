#include "app/kernel_host/events/key_block.h"

#include <algorithm>

namespace kelvane::secret_redact {
namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN ";
constexpr std::string_view kEndMarker = "-----END ";
constexpr std::string_view kMarkerDashes = "-----";

// The label between "BEGIN "/"END " and the closing dashes: capitals, digits and spaces. Because
// none of "PRIVATE KEY", " BLOCK" holds anything else, a marker's label is exactly the longest run
// of these bytes after its opening, which lets it be judged without backtracking.
constexpr bool is_label_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

enum class MarkerState { NeedMore, Dead, Complete };

struct MarkerScan {
  MarkerState state = MarkerState::NeedMore;
  std::size_t resume = 0;  // NeedMore: where to read on
  std::size_t end = 0;     // Complete: just past the closing dashes
};

// Reads a marker whose label starts at `label_start`, resuming at `from`.
MarkerScan scan_marker(std::string_view text, std::size_t label_start, std::size_t from) {
  std::size_t k = from;
  while (k < text.size() && is_label_byte(text[k])) ++k;
  if (k == text.size()) return {MarkerState::NeedMore, k, 0};
  const std::string_view label = text.substr(label_start, k - label_start);
  if (!label.ends_with("PRIVATE KEY") && !label.ends_with("PRIVATE KEY BLOCK")) {
    return {MarkerState::Dead, 0, 0};
  }
  std::size_t dashes = 0;
  while (dashes < kMarkerDashes.size() && k + dashes < text.size() && text[k + dashes] == '-') {
    ++dashes;
  }
  if (dashes == kMarkerDashes.size()) return {MarkerState::Complete, 0, k + dashes};
  if (k + dashes == text.size()) return {MarkerState::NeedMore, k, 0};
  return {MarkerState::Dead, 0, 0};
}

// Where a search for `needle` resumes so that one straddling the current end is still found.
std::size_t resume_point(std::size_t size, std::string_view needle) {
  return size - std::min(size, needle.size() - 1);
}

}  // namespace

std::optional<KeyBlock> KeyBlockScanner::next(std::string_view text) {
  while (true) {
    if (!open_) {
      const std::size_t at = text.find(kBeginMarker, search_from_);
      if (at == std::string_view::npos) {
        search_from_ = std::max(search_from_, resume_point(text.size(), kBeginMarker));
        return std::nullopt;
      }
      open_ = Open{at, false, at + kBeginMarker.size(), std::nullopt};
    }
    Open& block = *open_;
    if (!block.begun) {
      const MarkerScan begin = scan_marker(text, block.start + kBeginMarker.size(), block.scan);
      if (begin.state == MarkerState::NeedMore) {
        block.scan = begin.resume;
        return std::nullopt;
      }
      if (begin.state == MarkerState::Dead) {
        search_from_ = block.start + 1;
        open_.reset();
        continue;
      }
      block.begun = true;
      block.scan = begin.end;
    }
    if (!block.end_marker) {
      const std::size_t at = text.find(kEndMarker, block.scan);
      if (at == std::string_view::npos) {
        block.scan = std::max(block.scan, resume_point(text.size(), kEndMarker));
        return std::nullopt;
      }
      block.end_marker = at;
      block.scan = at + kEndMarker.size();
    }
    const MarkerScan end = scan_marker(text, *block.end_marker + kEndMarker.size(), block.scan);
    if (end.state == MarkerState::NeedMore) {
      block.scan = end.resume;
      return std::nullopt;
    }
    if (end.state == MarkerState::Dead) {
      block.scan = *block.end_marker + 1;
      block.end_marker.reset();
      continue;
    }
    const KeyBlock found{block.start, end.end};
    search_from_ = end.end;
    open_.reset();
    return found;
  }
}

std::optional<std::size_t> KeyBlockScanner::open_start() const {
  if (!open_) return std::nullopt;
  return open_->start;
}

void KeyBlockScanner::drop(std::size_t count) {
  search_from_ -= std::min(search_from_, count);
  if (!open_) return;
  open_->start -= count;
  open_->scan -= count;
  if (open_->end_marker) *open_->end_marker -= count;
}

}  // namespace kelvane::secret_redact
