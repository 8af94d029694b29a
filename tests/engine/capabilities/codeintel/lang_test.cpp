// Languages, their grammars and queries, and the kinds of definition nodes.
#include "engine/capabilities/codeintel/lang.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/capabilities/codeintel/syntax.h"

// The Kotlin grammar's external scanner, as the parser calls it.
extern "C" {
void* tree_sitter_kotlin_external_scanner_create();
unsigned tree_sitter_kotlin_external_scanner_serialize(void* payload, char* buffer);
void tree_sitter_kotlin_external_scanner_destroy(void* payload);
}

namespace vintrel::codeintel {
namespace {

bool has_calls_query(Lang lang) {
  const std::set<Lang::Value> without = {Lang::C, Lang::Cpp, Lang::CSharp, Lang::Html, Lang::Php};
  return !without.contains(lang);
}

TEST(LangTest, EveryLanguageLoadsItsGrammarAndCompilesItsQueries) {
  for (const Lang lang : kAllLangs) {
    SCOPED_TRACE(lang.name());
    const TSLanguage* grammar = lang.grammar();
    ASSERT_NE(grammar, nullptr);
    const std::uint32_t version = ts_language_version(grammar);
    EXPECT_GE(version, static_cast<std::uint32_t>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION));
    EXPECT_LE(version, static_cast<std::uint32_t>(TREE_SITTER_LANGUAGE_VERSION));

    // Compiled afresh here, so that a failure shows where in the text the grammar objects.
    const std::string_view symbols = lang.symbols_query();
    std::uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    TSQuery* fresh = ts_query_new(grammar, symbols.data(),
                                  static_cast<std::uint32_t>(symbols.size()), &offset, &error);
    EXPECT_NE(fresh, nullptr) << "error " << error << " at: " << symbols.substr(offset, 60);
    if (fresh != nullptr) ts_query_delete(fresh);

    const CompiledQuery* compiled = symbols_query_of(lang);
    ASSERT_NE(compiled, nullptr);
    EXPECT_TRUE(compiled->definition.has_value());
    EXPECT_TRUE(compiled->name.has_value());

    EXPECT_EQ(lang.calls_query().has_value(), has_calls_query(lang));
    const CompiledQuery* calls = calls_query_of(lang);
    if (!has_calls_query(lang)) {
      EXPECT_EQ(calls, nullptr);
      continue;
    }
    ASSERT_NE(calls, nullptr) << *lang.calls_query();
    EXPECT_TRUE(calls->callee.has_value());
  }
}

// The parser saves the scanner's state after every token of every Kotlin file; with nothing on
// its stack there is nothing to copy (the sanitizer build checks that nothing is copied from a
// null stack).
TEST(LangTest, TheKotlinScannerSavesAnEmptyStateAsNoBytes) {
  void* scanner = tree_sitter_kotlin_external_scanner_create();
  ASSERT_NE(scanner, nullptr);
  char buffer[1024] = {'x'};
  EXPECT_EQ(tree_sitter_kotlin_external_scanner_serialize(scanner, buffer), 0u);
  EXPECT_EQ(buffer[0], 'x');
  tree_sitter_kotlin_external_scanner_destroy(scanner);
}

TEST(LangTest, EachQueryIsCompiledOnceAndReused) {
  for (const Lang lang : kAllLangs) {
    SCOPED_TRACE(lang.name());
    EXPECT_EQ(symbols_query_of(lang), symbols_query_of(lang));
    EXPECT_EQ(calls_query_of(lang), calls_query_of(lang));
  }
  EXPECT_NE(symbols_query_of(Lang::TypeScript)->query, symbols_query_of(Lang::Tsx)->query)
      << "one text, two grammars: each dialect has its own compiled query";
}

TEST(LangTest, TypeScriptAndTsxShareTheJavaScriptCallsText) {
  const std::string_view javascript = *Lang(Lang::JavaScript).calls_query();
  EXPECT_EQ(Lang(Lang::TypeScript).calls_query()->data(), javascript.data());
  EXPECT_EQ(Lang(Lang::Tsx).calls_query()->data(), javascript.data());
  EXPECT_EQ(Lang(Lang::TypeScript).symbols_query().data(), Lang(Lang::Tsx).symbols_query().data());
  EXPECT_NE(Lang(Lang::TypeScript).symbols_query(), Lang(Lang::JavaScript).symbols_query());
}

TEST(LangTest, DetectsTheLanguageFromTheExtensionOnly) {
  struct Case {
    std::string_view path;
    std::optional<Lang> lang;
  };
  const Case cases[] = {
      {"main.rs", Lang::Rust},
      {"src/deep/lib.rs", Lang::Rust},
      {"MAIN.RS", std::nullopt},
      {"lib.Rs", std::nullopt},
      {"Makefile", std::nullopt},
      {"app.py", Lang::Python},
      {"types.pyi", Lang::Python},
      {"a.js", Lang::JavaScript},
      {"a.mjs", Lang::JavaScript},
      {"a.cjs", Lang::JavaScript},
      {"x.ts", Lang::TypeScript},
      {"x.mts", Lang::TypeScript},
      {"x.cts", std::nullopt},
      {"app.tsx", Lang::Tsx},
      {"app.jsx", Lang::Tsx},
      {"main.go", Lang::Go},
      {"Main.java", Lang::Java},
      {"util.c", Lang::C},
      {"util.h", Lang::C},
      {"util.cc", Lang::Cpp},
      {"util.cpp", Lang::Cpp},
      {"util.cxx", Lang::Cpp},
      {"util.hh", Lang::Cpp},
      {"util.hpp", Lang::Cpp},
      {"util.hxx", Lang::Cpp},
      {"Program.cs", Lang::CSharp},
      {"page.html", Lang::Html},
      {"page.htm", Lang::Html},
      {"page.HTML", std::nullopt},
      {"index.php", Lang::Php},
      {"Main.kt", Lang::Kotlin},
      {"build.gradle.kts", Lang::Kotlin},
      {"archive.tar.gz", std::nullopt},
      {"notes.txt", std::nullopt},
      {".rs", std::nullopt},
      {"dir/.py", std::nullopt},
      {"trailing.", std::nullopt},
      {"rs", std::nullopt},
      {"dir.rs/file", std::nullopt},
      {"a.javas", std::nullopt},
      {"bad.\xff\xfe", std::nullopt},
      {"bad.r\xc3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const std::optional<Lang> got = Lang::detect(std::string(c.path));
    ASSERT_EQ(got.has_value(), c.lang.has_value());
    if (got) {
      EXPECT_EQ(got->name(), c.lang->name());
    }
  }
  static_assert(sizeof(Lang) == 1);
}

TEST(LangTest, NodeTypesMapToTheirKinds) {
  struct Case {
    std::string_view node_type;
    SymbolKind kind;
    std::string_view shown;
  };
  const Case cases[] = {
      {"function_item", {SymbolKind::Function, ""}, "Function"},
      {"function_definition", {SymbolKind::Function, ""}, "Function"},
      {"function_declaration", {SymbolKind::Function, ""}, "Function"},
      {"func_literal", {SymbolKind::Function, ""}, "Function"},
      {"method_definition", {SymbolKind::Method, ""}, "Method"},
      {"method_declaration", {SymbolKind::Method, ""}, "Method"},
      {"struct_item", {SymbolKind::Struct, ""}, "Struct"},
      {"struct_type", {SymbolKind::Struct, ""}, "Struct"},
      {"struct_specifier", {SymbolKind::Struct, ""}, "Struct"},
      {"class_specifier", {SymbolKind::Class, ""}, "Class"},
      {"class_definition", {SymbolKind::Class, ""}, "Class"},
      {"class_declaration", {SymbolKind::Class, ""}, "Class"},
      {"object_declaration", {SymbolKind::Class, ""}, "Class"},
      {"companion_object", {SymbolKind::Class, ""}, "Class"},
      {"trait_item", {SymbolKind::Trait, ""}, "Trait"},
      {"interface_type", {SymbolKind::Interface, ""}, "Interface"},
      {"interface_declaration", {SymbolKind::Interface, ""}, "Interface"},
      {"enum_item", {SymbolKind::Enum, ""}, "Enum"},
      {"enum_specifier", {SymbolKind::Enum, ""}, "Enum"},
      {"enum_declaration", {SymbolKind::Enum, ""}, "Enum"},
      {"const_item", {SymbolKind::Constant, ""}, "Constant"},
      {"const_declaration", {SymbolKind::Constant, ""}, "Constant"},
      {"enum_entry", {SymbolKind::Constant, ""}, "Constant"},
      {"static_item", {SymbolKind::Variable, ""}, "Variable"},
      {"let_declaration", {SymbolKind::Variable, ""}, "Variable"},
      {"property_declaration", {SymbolKind::Variable, ""}, "Variable"},
      {"variable_declaration", {SymbolKind::Variable, ""}, "Variable"},
      {"module", {SymbolKind::Module, ""}, "Module"},
      {"mod_item", {SymbolKind::Module, ""}, "Module"},
      {"use_declaration", {SymbolKind::Import, ""}, "Import"},
      {"import_statement", {SymbolKind::Import, ""}, "Import"},
      {"import_declaration", {SymbolKind::Import, ""}, "Import"},
      {"type_item", {SymbolKind::TypeAlias, ""}, "TypeAlias"},
      {"type_alias_declaration", {SymbolKind::TypeAlias, ""}, "TypeAlias"},
      {"impl_item", {SymbolKind::Other, "impl"}, "Other(\"impl\")"},
      {"decorated_definition",
       {SymbolKind::Other, "decorated_definition"},
       "Other(\"decorated_definition\")"},
      {"lexical_declaration",
       {SymbolKind::Other, "lexical_declaration"},
       "Other(\"lexical_declaration\")"},
      {"Function_item", {SymbolKind::Other, "Function_item"}, "Other(\"Function_item\")"},
      {"function_item ", {SymbolKind::Other, "function_item "}, "Other(\"function_item \")"},
      {"", {SymbolKind::Other, ""}, "Other(\"\")"},
      {"a\"b\\c", {SymbolKind::Other, "a\"b\\c"}, "Other(\"a\\\"b\\\\c\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node_type));
    const SymbolKind kind = symbol_kind_for_node(c.node_type);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(kind.to_string(), c.shown);
  }
}

}  // namespace
}  // namespace vintrel::codeintel
