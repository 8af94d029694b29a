// Reading the JSON payloads of a provider stream whose text may hold lone UTF-16 surrogates.
//
// Some services cut their text by UTF-16 units, so an emoji's surrogate pair can be split across
// two chunks: the first ends its text with "\ud83c", the next begins with "\udf0d". Each half
// alone is no valid JSON text, and a strict reader refuses the whole chunk, losing its text.
// `repair_surrogate_escapes` rewrites such escapes before parsing: a lone high surrogate at the
// end of a string, or a lone low one at its start, becomes a marker character (a private-use
// code point of plane 16 that stands for that surrogate); every other lone surrogate becomes
// U+FFFD. A `SurrogateMender` per text stream then joins a marker at one text's end with one at
// the next text's start into the real character, and turns every other marker into U+FFFD.
//
//   auto parsed = json::parse_strict(repair_surrogate_escapes(payload));
//   SurrogateMender mender;
//   out.emplace_back(StreamEvent::TextDelta{mender.mend(content)});   // "...\U0001F30D..."
//   std::string rest = mender.flush();                                 // at the end: "" or U+FFFD
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::provider {

// `payload` with its lone surrogate escapes rewritten as above; unchanged (and not copied when
// the caller keeps the view) when it holds none.
[[nodiscard]] std::string repair_surrogate_escapes(std::string_view payload);

// Turns the markers of one stream of texts (the text deltas, say) back into characters.
class SurrogateMender {
 public:
  // `text` with its markers settled; a high marker at its very end is held for the next text.
  [[nodiscard]] std::string mend(std::string_view text);
  // What is still held: U+FFFD for a high half that no low half followed, else nothing.
  [[nodiscard]] std::string flush();

 private:
  std::optional<std::uint16_t> pending_high_;
};

// `text` with every marker turned into U+FFFD: for texts that are not streamed in pieces.
[[nodiscard]] std::string settle_surrogate_markers(std::string_view text);

}  // namespace vintrel::provider
