#include "engine/capabilities/tools/lenient_usize.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "engine/toolkit/json.h"
#include "engine/toolkit/utf8.h"

namespace vintrel::tools {
namespace {

constexpr std::string_view kNegativeOrNonFinite = "negative or non-finite value not allowed";
constexpr std::string_view kFractional = "fractional value not allowed";
constexpr std::string_view kBeyondExactRange = "floating-point integer exceeds exact range";
constexpr std::string_view kInvalidFloat = "invalid float literal";
constexpr std::string_view kNotANumber = "data did not match any variant of untagged enum Num";

// Doubles hold every integer below 2^52 exactly (and a fraction part is still visible there);
// from there on a count read from a float could already be rounded.
constexpr double kExactIntegerLimit = 4503599627370496.0;  // 2^52

Result<std::optional<std::uint64_t>, std::string> from_double(double value) {
  if (std::isnan(value) || std::isinf(value) || value < 0) {
    return Err(std::string(kNegativeOrNonFinite));
  }
  if (std::trunc(value) != value) return Err(std::string(kFractional));
  if (value >= kExactIntegerLimit) return Err(std::string(kBeyondExactRange));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
}

// "+" followed by decimal digits only, or digits only, that fit 64 bits.
std::optional<std::uint64_t> parse_plain_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// What a literal beyond the range of doubles rounds to (from_chars leaves the value unset): zero
// when it is tiny (a negative exponent, or nothing but zeros before the point), else infinity.
double out_of_range_value(std::string_view text) {
  const std::size_t exponent = text.find_first_of("eE");
  if (exponent != std::string_view::npos && exponent + 1 < text.size() &&
      text[exponent + 1] == '-') {
    return 0.0;
  }
  const std::string_view whole = text.substr(0, text.find_first_of(".eE"));
  return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : HUGE_VAL;
}

// A decimal floating-point literal with an optional sign, or inf/infinity/nan in any case.
std::optional<double> parse_float(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, and would take "nan(chars)", which no count is.
  if (text.empty() || text.starts_with('+') || text.starts_with('-') ||
      text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range)
    value = out_of_range_value(text);
  else if (error != std::errc())
    return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

Result<std::optional<std::uint64_t>, std::string> lenient_usize(const json::Json& value) {
  if (value.is_null()) return std::optional<std::uint64_t>();
  if (value.is_number_unsigned()) return std::optional<std::uint64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
    return from_double(static_cast<double>(n));
  }
  if (value.is_number_float()) return from_double(value.get<double>());
  if (!value.is_string()) return Err(std::string(kNotANumber));

  const std::string_view text = utf8::trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::optional<std::uint64_t>();
  if (const auto plain = parse_plain_unsigned(text)) return std::optional<std::uint64_t>(*plain);
  const auto parsed = parse_float(text);
  if (!parsed) return Err(std::string(kInvalidFloat));
  return from_double(*parsed);
}

}  // namespace vintrel::tools
