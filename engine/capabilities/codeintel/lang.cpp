/*
 * Turns a file name into a language, and a language into its grammar and query texts, by lookups
 * in constant tables. A path goes through file_extension and the extension table to a Lang, whose
 * value then indexes the row table. The node type a symbols query captures as the definition is
 * what symbol_kind_for_node expects, so the patterns and the kind table have to be changed
 * together. Each query is bound to the node and field names of its grammar: tree-sitter refuses
 * the whole query over one unknown name, not just that pattern. Nothing here is mutable, so the
 * lookups need no lock and no set-up call.
 */
#include "engine/capabilities/codeintel/lang.h"

#include <tree_sitter/api.h>

#include "engine/capabilities/codeintel/grammars.h"
#include "engine/toolkit/text.h"

namespace vintrel::codeintel {
namespace {

// The wildcard on the impl type takes whatever type is written there, so `impl Show for Point<T>`
// is named `Point<T>`, after the implementing type and not the trait. Functions inside an impl are
// function_item nodes as well, and so get the kind Function, not Method.
constexpr std::string_view kRustSymbols = R"q(
(function_item name: (identifier) @name) @definition
(impl_item type: (_) @name) @definition
(struct_item name: (type_identifier) @name) @definition
(enum_item name: (type_identifier) @name) @definition
(trait_item name: (type_identifier) @name) @definition
(const_item name: (identifier) @name) @definition
(static_item name: (identifier) @name) @definition
(type_item name: (type_identifier) @name) @definition
)q";

// A decorated function matches twice: the inner function_definition gives a Function, and the
// wrapper gives Other("decorated_definition") with the same name and a range that includes the
// decorators. Code that reads the matches must expect both.
constexpr std::string_view kPythonSymbols = R"q(
(function_definition name: (identifier) @name) @definition
(class_definition name: (identifier) @name) @definition
(decorated_definition definition: (function_definition name: (identifier) @name)) @definition
(decorated_definition definition: (class_definition name: (identifier) @name)) @definition
)q";

// Arrow functions count only when bound directly to a name: `const f = () => 1` matches, `const n
// = 1` does not. The kind follows the outer node, so that `const` form is
// Other("lexical_declaration") while the same with `var` is Variable. An exported function or
// class matches once by itself and once through its export_statement.
constexpr std::string_view kJavaScriptSymbols = R"q(
(function_declaration name: (identifier) @name) @definition
(class_declaration name: (identifier) @name) @definition
(method_definition name: (property_identifier) @name) @definition
(lexical_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(variable_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(export_statement declaration: (function_declaration name: (identifier) @name)) @definition
(export_statement declaration: (class_declaration name: (identifier) @name)) @definition
)q";

// TypeScript and TSX, the two dialects of one grammar: class names are type identifiers there,
// and there is no pattern for `var` arrow functions.
constexpr std::string_view kTypeScriptSymbols = R"q(
(function_declaration name: (identifier) @name) @definition
(class_declaration name: (type_identifier) @name) @definition
(interface_declaration name: (type_identifier) @name) @definition
(type_alias_declaration name: (type_identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
(method_definition name: (property_identifier) @name) @definition
(lexical_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(export_statement declaration: (function_declaration name: (identifier) @name)) @definition
(export_statement declaration: (class_declaration name: (type_identifier) @name)) @definition
)q";

// In a grouped `type ( A int; B int )` each type_spec gives its own match, and both share the one
// type_declaration as their definition. That node type has no row in the kind table, so the kind
// is Other("type_declaration") for structs and interfaces alike.
constexpr std::string_view kGoSymbols = R"q(
(function_declaration name: (identifier) @name) @definition
(method_declaration name: (field_identifier) @name) @definition
(type_declaration (type_spec name: (type_identifier) @name)) @definition
)q";

// A constructor bears its class's name, so a class Thing with one constructor gives two symbols
// called Thing: a Class and an Other("constructor_declaration").
constexpr std::string_view kJavaSymbols = R"q(
(class_declaration name: (identifier) @name) @definition
(interface_declaration name: (identifier) @name) @definition
(method_declaration name: (identifier) @name) @definition
(constructor_declaration name: (identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
)q";

// One typedef can give two symbols: `typedef struct node { int v; } node_t;` yields node as a
// Struct and node_t as Other("type_definition").
constexpr std::string_view kCSymbols = R"q(
(function_definition declarator: (function_declarator declarator: (identifier) @name)) @definition
(struct_specifier name: (type_identifier) @name) @definition
(enum_specifier name: (type_identifier) @name) @definition
(type_definition declarator: (type_identifier) @name) @definition
)q";

// The second pattern is for definitions written outside their class or namespace. It captures the
// whole qualified name, so `void A::run() {}` is named `A::run`, not `run`.
constexpr std::string_view kCppSymbols = R"q(
(function_definition declarator: (function_declarator declarator: (identifier) @name)) @definition
(function_definition declarator: (function_declarator declarator: (qualified_identifier) @name)) @definition
(class_specifier name: (type_identifier) @name) @definition
(struct_specifier name: (type_identifier) @name) @definition
(namespace_definition name: (namespace_identifier) @name) @definition
(enum_specifier name: (type_identifier) @name) @definition
)q";

// The kind table has no struct_declaration or constructor_declaration row, so these two come out
// as Other with the node type as text.
constexpr std::string_view kCSharpSymbols = R"q(
(class_declaration name: (identifier) @name) @definition
(interface_declaration name: (identifier) @name) @definition
(struct_declaration name: (identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
(method_declaration name: (identifier) @name) @definition
(constructor_declaration name: (identifier) @name) @definition
)q";

// The symbol name is the tag name, so names repeat freely: two div elements give two symbols
// called div. The second pattern is needed because a self-closed element has no start_tag for the
// first to match.
constexpr std::string_view kHtmlSymbols = R"q(
(element (start_tag (tag_name) @name)) @definition
(self_closing_tag (tag_name) @name) @definition
)q";

// A top-level PHP function is a function_definition: a query naming function_declaration is
// refused by this grammar and would leave PHP without symbols.
constexpr std::string_view kPhpSymbols = R"q(
(class_declaration name: (name) @name) @definition
(interface_declaration name: (name) @name) @definition
(function_definition name: (name) @name) @definition
(method_declaration name: (name) @name) @definition
)q";

// Interfaces and enum classes are class_declaration nodes in this grammar too.
constexpr std::string_view kKotlinSymbols = R"q(
(class_declaration (type_identifier) @name) @definition
(object_declaration (type_identifier) @name) @definition
(companion_object (type_identifier) @name) @definition
(function_declaration (simple_identifier) @name) @definition
(property_declaration (variable_declaration (simple_identifier) @name)) @definition
(enum_entry (simple_identifier) @name) @definition
)q";

// The three shapes are `f()`, `a::f()` and `x.f()`, and each captures just the last name, f. The
// path or receiver is dropped, so callees can be matched by bare name only. Macro uses such as
// `println!` are another node type and are not captured.
constexpr std::string_view kRustCalls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (scoped_identifier name: (identifier) @callee))
(call_expression function: (field_expression field: (field_identifier) @callee))
)q";

// Creating an object, `Thing()`, has the same syntax as a function call, so it is captured as a
// call of Thing.
constexpr std::string_view kPythonCalls = R"q(
(call function: (identifier) @callee)
(call function: (attribute attribute: (identifier) @callee))
)q";

// Also the calls query of TypeScript and TSX.
constexpr std::string_view kJavaScriptCalls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (member_expression property: (property_identifier) @callee))
)q";

// A package function and a method look the same here: `fmt.Println(x)` and `v.Close()` both go
// through selector_expression, giving Println and Close.
constexpr std::string_view kGoCalls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (selector_expression field: (field_identifier) @callee))
)q";

// A constructor call of class Thing is a call of Thing.
constexpr std::string_view kJavaCalls = R"q(
(method_invocation name: (identifier) @callee)
(object_creation_expression type: (type_identifier) @callee)
)q";

// A direct call (constructor calls included), then a member or extension call.
constexpr std::string_view kKotlinCalls = R"q(
(call_expression (simple_identifier) @callee (call_suffix))
(call_expression (navigation_expression (navigation_suffix (simple_identifier) @callee)) (call_suffix))
)q";

// One language's entry. The row array has a fixed size, so a row left out would still compile and
// leave an empty last entry with a null grammar pointer; a row out of place would pair a language
// with another's grammar. Adding a language means extending the enum, kCount, kAllLangs and the
// rows together.
struct LangRow {
  std::string_view name;
  const TSLanguage* (*grammar)();
  std::string_view symbols;
  // Absent, rather than an empty query, when the language has no call patterns, so a caller can
  // skip the call pass.
  std::optional<std::string_view> calls;
};

// Indexed by Lang::Value.
const LangRow kRows[Lang::kCount] = {
    {"Rust", tree_sitter_rust, kRustSymbols, kRustCalls},
    {"Python", tree_sitter_python, kPythonSymbols, kPythonCalls},
    {"JavaScript", tree_sitter_javascript, kJavaScriptSymbols, kJavaScriptCalls},
    {"TypeScript", tree_sitter_typescript, kTypeScriptSymbols, kJavaScriptCalls},
    {"Tsx", tree_sitter_tsx, kTypeScriptSymbols, kJavaScriptCalls},
    {"Go", tree_sitter_go, kGoSymbols, kGoCalls},
    {"Java", tree_sitter_java, kJavaSymbols, kJavaCalls},
    {"C", tree_sitter_c, kCSymbols, std::nullopt},
    {"Cpp", tree_sitter_cpp, kCppSymbols, std::nullopt},
    {"CSharp", tree_sitter_c_sharp, kCSharpSymbols, std::nullopt},
    {"Html", tree_sitter_html, kHtmlSymbols, std::nullopt},
    {"Php", tree_sitter_php, kPhpSymbols, std::nullopt},
    {"Kotlin", tree_sitter_kotlin, kKotlinSymbols, kKotlinCalls},
};

struct Extension {
  std::string_view text;
  Lang lang;
};

// Written without the dot and in lower case, as the match is exact. A `.h` file is always taken as
// C, even in a C++ project, and `.jsx` uses the TSX grammar and therefore the TypeScript symbols
// query.
constexpr Extension kExtensions[] = {
    {"rs", Lang::Rust},
    {"py", Lang::Python},
    {"pyi", Lang::Python},
    {"js", Lang::JavaScript},
    {"mjs", Lang::JavaScript},
    {"cjs", Lang::JavaScript},
    {"ts", Lang::TypeScript},
    {"mts", Lang::TypeScript},
    {"tsx", Lang::Tsx},
    {"jsx", Lang::Tsx},
    {"go", Lang::Go},
    {"java", Lang::Java},
    {"c", Lang::C},
    {"h", Lang::C},
    {"cc", Lang::Cpp},
    {"cpp", Lang::Cpp},
    {"cxx", Lang::Cpp},
    {"hh", Lang::Cpp},
    {"hpp", Lang::Cpp},
    {"hxx", Lang::Cpp},
    {"cs", Lang::CSharp},
    {"html", Lang::Html},
    {"htm", Lang::Html},
    {"php", Lang::Php},
    {"kt", Lang::Kotlin},
    {"kts", Lang::Kotlin},
};

struct KindRow {
  std::string_view node_type;
  SymbolKind::Tag tag;
};

// One table serves all grammars, so a node type has the same kind wherever it occurs:
// function_definition is a Function from Python, C, C++ or PHP. Node types are unique here, which
// makes the row order irrelevant.
constexpr KindRow kKinds[] = {
    {"function_item", SymbolKind::Function},
    {"function_definition", SymbolKind::Function},
    {"function_declaration", SymbolKind::Function},
    {"func_literal", SymbolKind::Function},
    {"method_definition", SymbolKind::Method},
    {"method_declaration", SymbolKind::Method},
    {"struct_item", SymbolKind::Struct},
    {"struct_type", SymbolKind::Struct},
    {"struct_specifier", SymbolKind::Struct},
    {"class_specifier", SymbolKind::Class},
    {"class_definition", SymbolKind::Class},
    {"class_declaration", SymbolKind::Class},
    {"object_declaration", SymbolKind::Class},
    {"companion_object", SymbolKind::Class},
    {"trait_item", SymbolKind::Trait},
    {"interface_type", SymbolKind::Interface},
    {"interface_declaration", SymbolKind::Interface},
    {"enum_item", SymbolKind::Enum},
    {"enum_specifier", SymbolKind::Enum},
    {"enum_declaration", SymbolKind::Enum},
    {"const_item", SymbolKind::Constant},
    {"const_declaration", SymbolKind::Constant},
    {"enum_entry", SymbolKind::Constant},
    {"static_item", SymbolKind::Variable},
    {"let_declaration", SymbolKind::Variable},
    {"property_declaration", SymbolKind::Variable},
    {"variable_declaration", SymbolKind::Variable},
    {"module", SymbolKind::Module},
    {"mod_item", SymbolKind::Module},
    {"use_declaration", SymbolKind::Import},
    {"import_statement", SymbolKind::Import},
    {"import_declaration", SymbolKind::Import},
    {"type_item", SymbolKind::TypeAlias},
    {"type_alias_declaration", SymbolKind::TypeAlias},
};

// Indexed by SymbolKind::Tag, so the order must be that of the enum. The size is taken from the
// list: a tag added without its name would be read past the end.
constexpr std::string_view kTagNames[] = {
    "Function", "Method",   "Struct", "Class",  "Trait",     "Interface", "Enum",
    "Constant", "Variable", "Module", "Import", "TypeAlias", "Other",
};

}  // namespace

// The result is a view into `path` and lives no longer than the text behind it. Trailing slashes
// are dropped first, so "src/main.rs/" gives "rs"; the loop keeps one character, so "/" ends up
// with an empty name and no extension.
std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  // Cutting at the last slash before looking for a dot keeps a directory's dot out of it:
  // "conf.d/Makefile" has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of ".." is at index 1, so the dot-file test below would let it through with an
  // empty extension. A single "." is caught by that test.
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // A name ending in a dot, such as "notes.", gives an empty extension, which is not the same as
  // none. "a.tar.gz" gives "gz".
  return name.substr(dot + 1);
}

std::optional<Lang> Lang::detect(const std::filesystem::path& path) {
  const std::optional<std::string_view> extension = file_extension(path.native());
  // Every known extension is ASCII, so a byte-for-byte match also refuses one that is not UTF-8.
  if (!extension) return std::nullopt;
  for (const Extension& known : kExtensions) {
    if (known.text == *extension) return known.lang;
  }
  return std::nullopt;
}

const TSLanguage* Lang::grammar() const {
  return kRows[value_].grammar();
}

std::string_view Lang::symbols_query() const {
  return kRows[value_].symbols;
}

std::optional<std::string_view> Lang::calls_query() const {
  return kRows[value_].calls;
}

std::string_view Lang::name() const {
  return kRows[value_].name;
}

std::string SymbolKind::to_string() const {
  std::string out(kTagNames[tag]);
  // The plain kinds ignore `other` here, though equality compares it; two kinds can print alike
  // and still differ if a plain one carries text.
  if (tag == Other) out += "(" + text::quote_literal(other) + ")";
  return out;
}

SymbolKind symbol_kind_for_node(std::string_view node_type) {
  // Handled before the table because its text is shortened: the fallback at the end would give
  // Other("impl_item").
  if (node_type == "impl_item") return {SymbolKind::Other, "impl"};
  for (const KindRow& row : kKinds) {
    if (row.node_type == node_type) return {row.tag, {}};
  }
  // Copies the text, so the kind stays valid after the caller's node type string is gone.
  return {SymbolKind::Other, std::string(node_type)};
}

}  // namespace vintrel::codeintel
