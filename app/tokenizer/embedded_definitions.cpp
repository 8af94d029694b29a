/*
 * Turns the tokenizer definitions linked into the program into ready tokenizers. A call to
 * family_tokenizer picks the family's static slot and, the first time, unpacks the JSON text
 * through embedded_definition and hands it to BpeTokenizer; the slot then keeps the outcome, good
 * or bad. embedded_definition itself keeps nothing, so calling it directly repeats the unpacking.
 */
#include "app/tokenizer/embedded_definitions.h"

#include <mutex>
#include <optional>

#include "app/context/embedded_bundle.h"

namespace kelvane::tokenizer {

const context::BundleTable& deepseek_definition_table();
#if KELVANE_GLM_TOKENIZER_EMBEDDED
const context::BundleTable& glm_definition_table();
#endif

namespace {

using vintrel::Err;

constexpr std::string_view kDefinitionKey = "/tokenizer.json";

vintrel::Result<std::string, DefinitionUnavailable> read_table(const context::BundleTable& table) {
  const context::EmbeddedFrontendBundle bundle(table);
  std::optional<std::string> text = bundle.get(kDefinitionKey);
  if (!text) return Err(DefinitionUnavailable{"the embedded definition is missing or damaged"});
  return std::move(*text);
}

}  // namespace

std::string_view family_name(TokenizerFamily family) {
  return family == TokenizerFamily::Glm ? "glm" : "deepseek";
}

vintrel::Result<std::string, DefinitionUnavailable> embedded_definition(TokenizerFamily family) {
  if (family == TokenizerFamily::DeepSeek) return read_table(deepseek_definition_table());
#if KELVANE_GLM_TOKENIZER_EMBEDDED
  return read_table(glm_definition_table());
#else
  return Err(
      DefinitionUnavailable{"this build embeds no GLM definition (KELVANE_GLM_TOKENIZER_JSON)"});
#endif
}

const vintrel::Result<BpeTokenizer, std::string>& family_tokenizer(TokenizerFamily family) {
  struct Slot {
    std::once_flag once;
    std::optional<vintrel::Result<BpeTokenizer, std::string>> tokenizer;
  };
  static Slot glm;
  static Slot deepseek;
  Slot& slot = family == TokenizerFamily::Glm ? glm : deepseek;
  // Threads that arrive during the first call wait here until the slot is filled. Both branches
  // emplace a value, so the dereference below has something to read, and a failure is stored just
  // like a tokenizer and is not retried.
  std::call_once(slot.once, [&] {
    auto definition = embedded_definition(family);
    if (!definition) {
      slot.tokenizer.emplace(Err(std::move(definition).error().reason));
      return;
    }
    slot.tokenizer.emplace(BpeTokenizer::from_json(*definition));
  });
  return *slot.tokenizer;
}

}  // namespace kelvane::tokenizer
