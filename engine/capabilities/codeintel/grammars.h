// The entry points of the tree-sitter grammars code intelligence parses with, one per language
// of Lang (lang.h), as each grammar's generated parser exports it. The build compiles them from
// the npm packages' sources (cmake/tree_sitter.cmake).
//
//   const TSLanguage* rust = tree_sitter_rust();
#pragma once

struct TSLanguage;

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_typescript();
}
