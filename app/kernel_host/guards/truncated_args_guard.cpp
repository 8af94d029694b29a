#include "app/kernel_host/guards/truncated_args_guard.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/toolkit/json.h"
#include "engine/toolkit/text.h"
#include "engine/toolkit/utf8.h"

namespace kelvane::truncated_args_guard {
namespace {

using vintrel::json::Json;

// Reads without building a value, so neither size nor nesting depth costs more than a scan, and
// keeps where the reader gave up.
class ErrorPosition final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool start_object(std::size_t /*elements*/) override { return true; }
  bool key(string_t& /*value*/) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t /*elements*/) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    position_ = position;
    return false;
  }

  std::size_t position() const { return position_; }

 private:
  std::size_t position_ = 0;
};

}  // namespace

bool json_ends_early(std::string_view arguments) {
  const std::string_view text = vintrel::utf8::trim(arguments);
  if (text.empty()) return false;
  ErrorPosition reader;
  // Not strict: a complete first value followed by more text reads fine here, so trailing
  // characters are never taken for a cut.
  if (Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/false)) {
    return false;
  }
  // The reader counts the characters it read, one past the text when it ran out of input.
  return reader.position() > text.size();
}

std::string truncated_args_refusal(std::string_view tool) {
  return vintrel::text::fill_text(kTruncatedArgsRefusal, {tool});
}

vintrel::kernel::BeforeOutcome
TruncatedArgsGuard::before(vintrel::kernel::ToolCall& call, const vintrel::kernel::Tool& /*tool*/,
                           const vintrel::kernel::RequestCtx& /*requests*/) {
  if (!json_ends_early(call.arguments)) return vintrel::kernel::BeforeOutcome::Continue{};
  return vintrel::kernel::BeforeOutcome::deny(truncated_args_refusal(call.name));
}

}  // namespace kelvane::truncated_args_guard
