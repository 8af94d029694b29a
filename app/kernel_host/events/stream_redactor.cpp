#include "app/kernel_host/events/stream_redactor.h"

#include <algorithm>

#include "app/kernel_host/events/secret_redact.h"

namespace kelvane::secret_redact {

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

// Follows the private-key blocks through the bytes not read yet by `redact`'s own scanner, and
// notes how far back from a block that has begun and not ended the text must be held.
void StreamRedactor::scan_blocks() {
  while (const std::optional<KeyBlock> block = blocks_.next(pending_)) {
    closed_ = *block;
  }
  const std::optional<std::size_t> marker = blocks_.open_start();
  if (!marker) {
    open_.reset();
    return;
  }
  if (open_ && open_->marker == *marker) return;
  // A complete block before it is masked as a whole, and its mask ends in '*'.
  const std::size_t floor = closed_ && closed_->end <= *marker ? closed_->end : 0;
  std::size_t run = *marker;
  while (run > floor && is_token_byte(pending_[run - 1])) --run;
  open_ = OpenRun{*marker, run};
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
  blocks_.drop(cut);
  if (closed_) {
    if (closed_->end <= cut) {
      closed_.reset();
    } else {
      closed_->start -= cut;
      closed_->end -= cut;
    }
  }
  if (open_) {
    open_->marker -= cut;
    open_->run_start -= std::min(open_->run_start, cut);
  }
}

}  // namespace kelvane::secret_redact
