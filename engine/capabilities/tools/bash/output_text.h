// The text of a command's output: bytes of unknown encoding turned into UTF-8, and terminal control
// sequences taken out.
//
// Commands print in whatever encoding their program chose: UTF-8 mostly, UTF-16 from some Windows
// tools, a legacy code page (GBK, windows-1252, ...) from older programs. `decode_output` tries
// the cheap tests first (byte-order marks, the pattern of zero bytes that UTF-16 text leaves,
// strict UTF-8) and asks a statistical encoding detector only for input that is not UTF-8.
// `sanitize_terminal_output` then removes what only a terminal understands: colour codes, cursor
// movements, window titles, and the earlier states of a line redrawn with carriage returns.
//
//   std::string text = sanitize_terminal_output(decode_output(collected.stdout));
//
// Both are total: any bytes give a text, with U+FFFD where nothing better can be made of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tools::bash {

// `bytes` as UTF-8 text, whatever encoding they were printed in.
[[nodiscard]] std::string decode_output(std::string_view bytes);

// The UTF-16 step of `decode_output`: the text of `bytes` when they start with a UTF-16
// byte-order mark (unpaired surrogates become U+FFFD) or, without one, look like UTF-16 by the
// positions of their zero bytes and decode to text with few control characters; otherwise none.
[[nodiscard]] std::optional<std::string> decode_utf16_output(std::string_view bytes);

// `bytes` with terminal escape sequences and C1 controls removed, carriage-return overwrites
// resolved to each line's final state and the remaining control characters (but tab and line
// feed) removed, decoded as UTF-8 with U+FFFD for invalid sequences.
[[nodiscard]] std::string sanitize_terminal_output(std::string_view bytes);

}  // namespace vintrel::tools::bash
