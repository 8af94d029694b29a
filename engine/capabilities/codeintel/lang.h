// Lang: the source languages code intelligence understands, how a file's language is told from
// its name, the tree-sitter grammar of each, and its two queries (definitions and call sites).
// SymbolKind: the closed set of kinds a definition node's type maps to.
//
// Every symbols query captures the whole definition as `definition` and its name as `name`;
// every calls query captures the called name as `callee`.
//
// clang-format off
//   std::optional<Lang> lang = Lang::detect("src/main.rs");  // Lang::Rust
//   if (lang && lang->calls_query()) ...                     // absent for C, Cpp, CSharp, Html, Php
//   SymbolKind kind = symbol_kind_for_node("impl_item");     // Other("impl")
//   kind.to_string();                                        // "Other(\"impl\")"
// clang-format on
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct TSLanguage;

namespace vintrel::codeintel {

class Lang {
 public:
  // The order is the index of every per-language table.
  enum Value : std::uint8_t {
    Rust,
    Python,
    JavaScript,
    TypeScript,
    Tsx,
    Go,
    Java,
    C,
    Cpp,
    CSharp,
    Html,
    Php,
    Kotlin,
  };
  static constexpr std::size_t kCount = 13;

  constexpr Lang(Value value) : value_(value) {}       // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return value_; }  // NOLINT(google-explicit-constructor)

  // The language of a file from its extension (the text after the last dot of the file name,
  // compared byte for byte and case-sensitively); none for any other name. Never touches the
  // file system and allocates nothing.
  [[nodiscard]] static std::optional<Lang> detect(const std::filesystem::path& path);

  // The tree-sitter grammar of the language; never null.
  [[nodiscard]] const TSLanguage* grammar() const;
  // The definitions query (captures `definition` and `name`).
  [[nodiscard]] std::string_view symbols_query() const;
  // The call-site query (capture `callee`); none for C, Cpp, CSharp, Html and Php. TypeScript
  // and Tsx answer the very text of JavaScript.
  [[nodiscard]] std::optional<std::string_view> calls_query() const;
  // The variant's name ("Rust", "CSharp"), for diagnostics and test traces.
  [[nodiscard]] std::string_view name() const;

 private:
  Value value_;
};

// The extension of a path's last file-name component (the text after its last dot), as the
// platform's path rules give it: none for a name without a dot and for a dot-file such as ".rs".
[[nodiscard]] std::optional<std::string_view> file_extension(std::string_view path);

// Every language, in table order.
inline constexpr std::array<Lang, Lang::kCount> kAllLangs = {
    Lang::Rust, Lang::Python, Lang::JavaScript, Lang::TypeScript, Lang::Tsx,
    Lang::Go,   Lang::Java,   Lang::C,          Lang::Cpp,        Lang::CSharp,
    Lang::Html, Lang::Php,    Lang::Kotlin,
};

// The kind of a definition: one of twelve plain kinds, or Other with the text that names it.
struct SymbolKind {
  enum Tag : std::uint8_t {
    Function,
    Method,
    Struct,
    Class,
    Trait,
    Interface,
    Enum,
    Constant,
    Variable,
    Module,
    Import,
    TypeAlias,
    Other,
  };

  Tag tag = Other;
  std::string other;  // the text of an Other kind; empty for the plain kinds

  // The diagnostic form: the variant's name ("Function", "TypeAlias"), and for Other its text
  // quoted and escaped in parentheses (Other("decorated_definition")).
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const SymbolKind&, const SymbolKind&) = default;
};

// The kind of a definition node from its node type: an exact, case-sensitive match of the whole
// text against a fixed table; every other text is Other with that text ("impl_item" is
// Other("impl")).
[[nodiscard]] SymbolKind symbol_kind_for_node(std::string_view node_type);

}  // namespace vintrel::codeintel
