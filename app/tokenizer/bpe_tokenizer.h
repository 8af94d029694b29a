// BpeTokenizer: a byte-level BPE tokenizer read from the published tokenizer JSON format (the
// `tokenizer.json` of Hugging Face tokenizers), used to count the tokens a model will see.
//
// What it reads: the added tokens (matched first, longest at each position, each one token), an
// empty normalizer, a pre-tokenizer of `Split` steps (regular expressions run by Oniguruma,
// "Isolated" behaviour) and `ByteLevel` (without a prefix space), and a `BPE` model with its
// vocabulary and ranked merges. A definition that asks for anything else is refused with the
// name of what it asked for, never counted with rules it does not state.
//
//   VINTREL_TRY(BpeTokenizer tokenizer, BpeTokenizer::from_json(definition_text));
//   VINTREL_TRY(std::size_t tokens, tokenizer.count("Hello, world"));  // 3
//
// A tokenizer is immutable once built; `count` may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/toolkit/result.h"

namespace kelvane::tokenizer {

class BpeTokenizer {
 public:
  // Reads a definition; the error names the field or the feature that could not be used.
  [[nodiscard]] static vintrel::Result<BpeTokenizer, std::string> from_json(std::string_view text);

  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  ~BpeTokenizer();

  // The number of tokens of `text` without special tokens added around it. Fails on text that is
  // not UTF-8 and when the regular-expression engine reports an error.
  [[nodiscard]] vintrel::Result<std::size_t, std::string> count(std::string_view text) const;

  // Entries of the vocabulary (without merge results that the vocabulary does not name).
  [[nodiscard]] std::size_t vocabulary_size() const;

  struct Model;  // the definition's tables; opaque to users

 private:
  explicit BpeTokenizer(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

}  // namespace kelvane::tokenizer
