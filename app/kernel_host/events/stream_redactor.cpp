#include "app/kernel_host/events/stream_redactor.h"

#include <algorithm>

#include "app/kernel_host/events/secret_redact.h"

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

std::string StreamRedactor::push(std::string_view piece) {
  std::string out;
  if (given_up_ || piece.empty()) return out;
  track_run(piece);
  pending_.append(piece);
  scan_blocks();
  release(safe_cut(), out);
  if (pending_.size() > kMaxHeldBytes) {
    // Never shown unmasked: the rest of this stream is simply not shown.
    given_up_ = true;
    pending_.clear();
    pending_.shrink_to_fit();
    open_.reset();
    closed_.reset();
  }
  return out;
}

void StreamRedactor::track_run(std::string_view piece) {
  for (std::size_t i = piece.size(); i > 0; --i) {
    if (!is_token_byte(piece[i - 1])) {
      run_start_ = pending_.size() + i;
      return;
    }
  }
}

// Follows the private-key blocks through the bytes not read yet, exactly as the expression of
// `redact` finds them: the leftmost complete begin marker, then the first complete end marker
// after it.
void StreamRedactor::scan_blocks() {
  const std::string_view text(pending_);
  while (true) {
    if (!open_) {
      const std::size_t at = text.find(kBeginMarker, search_from_);
      if (at == std::string_view::npos) {
        search_from_ = std::max(search_from_, resume_point(text.size(), kBeginMarker));
        return;
      }
      // A complete block before it is masked as a whole, and its mask ends in '*'.
      const std::size_t floor = closed_ ? closed_->end : 0;
      std::size_t run = at;
      while (run > floor && is_token_byte(text[run - 1])) --run;
      open_ = OpenBlock{at, run, false, at + kBeginMarker.size(), std::nullopt};
    }
    OpenBlock& block = *open_;
    if (!block.begun) {
      const MarkerScan begin = scan_marker(text, block.start + kBeginMarker.size(), block.scan);
      if (begin.state == MarkerState::NeedMore) {
        block.scan = begin.resume;
        return;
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
        return;
      }
      block.end_marker = at;
      block.scan = at + kEndMarker.size();
    }
    const MarkerScan end = scan_marker(text, *block.end_marker + kEndMarker.size(), block.scan);
    if (end.state == MarkerState::NeedMore) {
      block.scan = end.resume;
      return;
    }
    if (end.state == MarkerState::Dead) {
      block.scan = *block.end_marker + 1;
      block.end_marker.reset();
      continue;
    }
    closed_ = ClosedBlock{block.start, end.end};
    search_from_ = end.end;
    open_.reset();
  }
}

// Before the trailing run of token bytes (it may still become a token) and before an open block
// with the token bytes that run into its marker (with them, a marker that turns out to be none
// may complete a token that began before it);
// a cut inside a complete block moves to its end, which is as safe: the block's mask begins and
// ends with '*', so nothing after it can join a token with what it replaced.
std::size_t StreamRedactor::safe_cut() const {
  std::size_t cut = run_start_;
  if (open_) cut = std::min(cut, open_->run_start);
  if (closed_ && closed_->start < cut && cut < closed_->end) cut = closed_->end;
  return cut;
}

void StreamRedactor::release(std::size_t cut, std::string& out) {
  if (cut == 0) return;
  out += redact(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  // A run that began inside a released key block begins at the cut: the block's mask ends in '*'.
  run_start_ -= std::min(run_start_, cut);
  search_from_ -= std::min(search_from_, cut);
  if (closed_) {
    if (closed_->end <= cut) {
      closed_.reset();
    } else {
      closed_->start -= cut;
      closed_->end -= cut;
    }
  }
  if (open_) {
    open_->start -= cut;
    open_->run_start -= std::min(open_->run_start, cut);
    open_->scan -= cut;
    if (open_->end_marker) *open_->end_marker -= cut;
  }
}

}  // namespace kelvane::secret_redact
