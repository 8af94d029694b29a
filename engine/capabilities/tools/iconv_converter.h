// One open iconv conversion between two charsets, closed when it goes out of scope.
//
// `convert` runs until the input ends or until a sequence the source charset cannot read (or the
// target cannot represent) stops it, and says which; the caller decides whether that fails the
// whole text or is replaced and skipped. `flush` then writes what a stateful target (ISO-2022-JP,
// UTF-7, ...) needs to return to its initial shift state. `convert_strict` does all of this for
// callers that accept only a clean conversion.
//
//   auto converter = IconvConverter::open("UTF-8", "GB18030");
//   if (!converter) return std::nullopt;  // a charset iconv does not know
//   std::string out;
//   for (std::string_view rest = bytes;;) {
//     const IconvConverter::Progress step = converter->convert(rest, out);
//     rest.remove_prefix(step.consumed);
//     if (step.stop == IconvConverter::Stop::End) break;
//     ...  // append a stand-in and skip a byte, or give up
//   }
//   if (!converter->flush(out)) return std::nullopt;
#pragma once

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tools {

class IconvConverter {
 public:
  // Why `convert` returned.
  enum class Stop {
    End,         // all the input was converted
    Invalid,     // the next input bytes are malformed, or name a character the target lacks
    Incomplete,  // the input ends inside a sequence
  };

  struct Progress {
    std::size_t consumed = 0;  // input bytes converted before the stop
    Stop stop = Stop::End;
  };

  // A converter from `from` to `to` (iconv names, e.g. "UTF-8", "CP1252"); none when iconv knows
  // either name not, or not this pair.
  [[nodiscard]] static std::optional<IconvConverter> open(const std::string& to,
                                                          const std::string& from);

  IconvConverter(IconvConverter&& other) noexcept;
  IconvConverter& operator=(IconvConverter&& other) noexcept;
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;
  ~IconvConverter();

  // Converts `input` onto the end of `out` up to its end or the first sequence that cannot be
  // converted. The shift state carries over to the next call, so the rest of the input can be
  // passed on after the caller has dealt with the bytes at the stop.
  [[nodiscard]] Progress convert(std::string_view input, std::string& out);

  // Appends the bytes that return the target to its initial shift state (none for stateless
  // charsets) and resets the state; false when iconv refuses.
  [[nodiscard]] bool flush(std::string& out);

  // All of `input`, flushed; none when any of it cannot be converted, a cut-off tail included.
  [[nodiscard]] std::optional<std::string> convert_all(std::string_view input);

 private:
  explicit IconvConverter(iconv_t cd) : cd_(cd) {}

  iconv_t cd_;
};

// `input` converted from `from` to `to`, all of it; none when a charset is unknown or any of the
// input cannot be converted.
[[nodiscard]] std::optional<std::string>
convert_strict(const std::string& to, const std::string& from, std::string_view input);

}  // namespace vintrel::tools
