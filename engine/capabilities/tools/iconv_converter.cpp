/*
 * Wraps an iconv descriptor so that one object at a time owns it, and feeds text through it in
 * chunks onto a caller's string. `convert` may be called over successive pieces, `flush` ends the
 * text, and `convert_all` joins the two for input that must convert whole.
 */
#include "engine/capabilities/tools/iconv_converter.h"

#include <cerrno>
#include <utility>

namespace vintrel::tools {
namespace {

// What iconv_open returns on failure; it also marks a moved-from converter, whose destructor must
// close nothing. It is not constexpr because a reinterpret_cast is barred from constant
// expressions.
const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kFailed = static_cast<std::size_t>(-1);

// Output is produced through a fixed buffer so that a long input never needs a guess of its
// converted size.
constexpr std::size_t kChunkBytes = 16 * 1024;

}  // namespace

std::optional<IconvConverter> IconvConverter::open(const std::string& to, const std::string& from) {
  const iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == kClosed) return std::nullopt;
  return IconvConverter(cd);
}

IconvConverter::IconvConverter(IconvConverter&& other) noexcept
    : cd_(std::exchange(other.cd_, kClosed)) {}

IconvConverter& IconvConverter::operator=(IconvConverter&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before it is overwritten, or it would leak.
    if (cd_ != kClosed) iconv_close(cd_);
    cd_ = std::exchange(other.cd_, kClosed);
  }
  return *this;
}

IconvConverter::~IconvConverter() {
  if (cd_ != kClosed) iconv_close(cd_);
}

IconvConverter::Progress IconvConverter::convert(std::string_view input, std::string& out) {
  // iconv's interface is not const-correct; it only reads the input.
  char* in = const_cast<char*>(input.data());
  std::size_t in_left = input.size();
  char buffer[kChunkBytes];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd_, &in, &in_left, &dst, &dst_left);
    // Saved at once, since the append may allocate and change errno.
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // E2BIG only means that the buffer is full, so the loop goes on with an emptied one from where
    // `in` now stands.
    if (rc != kFailed || error == E2BIG) continue;
    const std::size_t consumed = input.size() - in_left;
    if (error == EINVAL) return {consumed, Stop::Incomplete};
    return {consumed, Stop::Invalid};
  }
  return {input.size(), Stop::End};
}

bool IconvConverter::flush(std::string& out) {
  char buffer[kChunkBytes];
  for (;;) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    // A null input asks iconv for the closing shift sequence.
    const std::size_t rc = iconv(cd_, nullptr, nullptr, &dst, &dst_left);
    const int error = errno;
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc != kFailed) return true;
    if (error != E2BIG) return false;
  }
}

std::optional<std::string> IconvConverter::convert_all(std::string_view input) {
  std::string out;
  if (convert(input, out).stop != Stop::End) return std::nullopt;
  if (!flush(out)) return std::nullopt;
  return out;
}

std::optional<std::string> convert_strict(const std::string& to, const std::string& from,
                                          std::string_view input) {
  std::optional<IconvConverter> converter = IconvConverter::open(to, from);
  if (!converter) return std::nullopt;
  return converter->convert_all(input);
}

}  // namespace vintrel::tools
