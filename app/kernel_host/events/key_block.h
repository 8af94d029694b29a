// KeyBlockScanner: the private-key blocks of a text, by the one rule that `redact` masks them by
// and `StreamRedactor` holds text back by, so that the two always agree.
//
// A block is a begin marker ("-----BEGIN ", a label of capitals, digits and spaces that ends in
// "PRIVATE KEY" or "PRIVATE KEY BLOCK", "-----"), then any bytes at all, then the first end marker
// of the same shape with "END" after it; the labels need not agree. Blocks are taken leftmost
// first and never overlap. The body may hold any byte: a key whose text carries a stray byte that
// is not UTF-8 is still one block.
//
// The scanner reads a text that grows between calls, resuming where it stopped, so that a stream
// costs work linear in its length; a whole text is read in one call.
//
// clang-format off
//   KeyBlockScanner blocks;
//   while (auto block = blocks.next(text)) mask(block->start, block->end);
//   if (auto start = blocks.open_start()) hold_from(*start);  // a block may still complete
// clang-format on
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvane::secret_redact {

struct KeyBlock {
  std::size_t start = 0;  // of the begin marker
  std::size_t end = 0;    // just past the end marker's closing dashes
};

class KeyBlockScanner {
 public:
  // The next complete block of `text` after the last one returned, or none when the text read so
  // far holds no other. `text` is the text of the previous call with bytes appended, less the
  // bytes `drop` removed.
  [[nodiscard]] std::optional<KeyBlock> next(std::string_view text);

  // The start of a begin marker that has been read (in full or up to the end of the text) and
  // whose block has not ended: more text may still make it a block.
  [[nodiscard]] std::optional<std::size_t> open_start() const;

  // The first `count` bytes of the text were removed; never past `open_start`.
  void drop(std::size_t count);

 private:
  struct Open {
    std::size_t start = 0;  // of the begin marker
    bool begun = false;     // the begin marker is complete
    std::size_t scan = 0;   // where the label or the next end marker is read on from
    std::optional<std::size_t> end_marker{};  // an end marker being read
  };

  std::size_t search_from_ = 0;  // where the next begin marker is looked for
  std::optional<Open> open_;
};

}  // namespace kelvane::secret_redact
