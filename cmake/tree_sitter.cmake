# tree-sitter: Debian's runtime (libtree-sitter, parser ABI 13-14) and the grammars whose
# generated C sources scripts/setup installs from npm (pinned by scripts/tree-sitter/package-lock.json,
# hashes checked by `npm ci`) into .cache/tree-sitter. Only each grammar's src/ is compiled.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/tree_sitter.cmake)
#   kelvane_tree_sitter_grammar(bash)  # target tree_sitter_bash, exporting tree_sitter_bash()
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)

set(KELVANE_TREE_SITTER_MODULES ${PROJECT_SOURCE_DIR}/.cache/tree-sitter/node_modules)

function(kelvane_tree_sitter_grammar name)
  set(target tree_sitter_${name})
  if(TARGET ${target})
    return()
  endif()
  set(src ${KELVANE_TREE_SITTER_MODULES}/tree-sitter-${name}/src)
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "the tree-sitter grammar '${name}' is not installed in ${src}: run scripts/setup")
  endif()
  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    list(APPEND sources ${src}/scanner.c)
  endif()
  add_library(${target} STATIC ${sources})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  # The grammar's own tree_sitter/parser.h comes first, as its generator meant.
  target_include_directories(${target} PRIVATE ${src})
  # Generated code, not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
  target_link_libraries(${target} PUBLIC PkgConfig::TREE_SITTER)
endfunction()
