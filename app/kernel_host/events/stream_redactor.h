// StreamRedactor: `redact` for a text that arrives in pieces (a tool's live output, a tool call's
// streamed arguments), without letting a secret through that is split across pieces.
//
// Masking each piece on its own is not enough: a token cut in two matches in neither half, and a
// private-key block spread over many chunks never has its begin and end marker in one piece; the
// front end would join the halves into the clear secret. The redactor therefore releases only up
// to a point no secret can span: before the run of token bytes at the end (it may still grow into
// a token) and before a private-key begin marker whose block has not ended, together with the
// run of token bytes that runs straight into that marker (the marker's own dashes and "BEGIN" are
// token bytes, so should it turn out to be no key block, that run and the marker are one token).
// Everything released is masked with `redact`, and the blocks are found by `redact`'s own scanner
// (key_block.h), so what it gives equals `redact` of the whole text up to that point.
//
// What it holds back is never released unmasked: a caller that ends the stream drops the rest (the
// complete text is shown, masked as a whole, with the call's start or result). Past
// `kMaxHeldBytes` held back, the stream stops releasing anything.
//
// Work per piece is linear in the piece: held text is not scanned again.
//
//   StreamRedactor live;
//   emit(live.push("key=sk-ant-api03-"));      // "key="
//   emit(live.push("AAAAAAAAAAAAAAAAAAAAAA\n"));  // "sk-a***REDACTED***AAAA\n"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/kernel_host/events/key_block.h"

namespace kelvane::secret_redact {

class StreamRedactor {
 public:
  // Held-back text beyond which the stream is given up (nothing more is released).
  static constexpr std::size_t kMaxHeldBytes = std::size_t{1} << 20;

  // Adds the next piece; returns the masked text that can be shown now (possibly empty).
  [[nodiscard]] std::string push(std::string_view piece);

  // Bytes received and not released yet.
  [[nodiscard]] std::size_t held() const { return pending_.size(); }

 private:
  // The block that has begun and not yet ended, with the run of token bytes that runs straight
  // into its begin marker.
  struct OpenRun {
    std::size_t marker = 0;
    std::size_t run_start = 0;
  };

  void scan_blocks();
  void track_run(std::string_view piece);
  [[nodiscard]] std::size_t safe_cut() const;
  void release(std::size_t cut, std::string& out);

  std::string pending_;
  std::size_t run_start_ = 0;       // start of the token-byte run at the end of `pending_`
  KeyBlockScanner blocks_;          // `redact`'s own rule, read on as the text grows
  std::optional<KeyBlock> closed_;  // a complete block still held (partly in the trailing run)
  std::optional<OpenRun> open_;
  bool given_up_ = false;
};

}  // namespace kelvane::secret_redact
