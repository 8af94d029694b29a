# tree-sitter: Debian's runtime (libtree-sitter, parser ABI 13-14) and the grammars whose
# generated C sources scripts/setup installs from npm (pinned by scripts/tree-sitter/package-lock.json,
# hashes checked by `npm ci`) into .cache/tree-sitter. Only each grammar's src/ is compiled.
#
#   include(${PROJECT_SOURCE_DIR}/cmake/tree_sitter.cmake)
#   kelvane_tree_sitter_grammar(bash)  # target tree_sitter_bash, exporting tree_sitter_bash()
#
# The grammars: bash, c, c_sharp, cpp, go, html, java, javascript, kotlin, php, python, rust, tsx
# and typescript, all of parser ABI 14.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
# GLOBAL: the grammar targets may be made from any directory.
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET GLOBAL tree-sitter)

# The Kotlin scanner's serialize copies its stack with memcpy even when the stack is empty and its
# contents pointer null: undefined behaviour on every Kotlin file parsed. `to` gets a copy of the
# scanner `from` with that copy guarded (rewritten only when it changes). A grammar whose scanner
# no longer has that line stops the configuration, so the guard is never lost unnoticed.
function(kelvane_guarded_kotlin_scanner from to)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
  file(READ ${from} text)
  set(unguarded "  memcpy(buffer, stack->contents, stack->size);")
  string(FIND "${text}" "${unguarded}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${from} no longer copies its stack as the build's guard expects: "
                        "check its serialize for a memcpy from an empty stack")
  endif()
  string(REPLACE "${unguarded}"
                 "  if (stack->size > 0) memcpy(buffer, stack->contents, stack->size);"
                 text "${text}")
  file(WRITE ${to}.new "${text}")
  configure_file(${to}.new ${to} COPYONLY)
endfunction()

function(kelvane_tree_sitter_grammar name)
  set(target tree_sitter_${name})
  if(TARGET ${target})
    return()
  endif()
  # Where each npm package keeps the grammar's generated sources.
  set(modules ${PROJECT_SOURCE_DIR}/.cache/tree-sitter/node_modules)
  if(name STREQUAL "c_sharp")
    set(src ${modules}/tree-sitter-c-sharp/src)
  elseif(name STREQUAL "php")
    set(src ${modules}/tree-sitter-php/php/src)
  elseif(name STREQUAL "typescript" OR name STREQUAL "tsx")
    set(src ${modules}/tree-sitter-typescript/${name}/src)
  else()
    set(src ${modules}/tree-sitter-${name}/src)
  endif()
  if(NOT EXISTS ${src}/parser.c)
    message(FATAL_ERROR "the tree-sitter grammar '${name}' is not installed in ${src}: run scripts/setup")
  endif()
  set(sources ${src}/parser.c)
  if(EXISTS ${src}/scanner.c)
    set(scanner ${src}/scanner.c)
    if(name STREQUAL "kotlin")
      set(scanner ${CMAKE_CURRENT_BINARY_DIR}/${target}/scanner.c)
      kelvane_guarded_kotlin_scanner(${src}/scanner.c ${scanner})
    endif()
    list(APPEND sources ${scanner})
  endif()
  add_library(${target} STATIC ${sources})
  if(KELVANE_TSAN)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)  # as kelvane_library does
  endif()
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  # The grammar's own tree_sitter/parser.h comes first, as its generator meant.
  target_include_directories(${target} PRIVATE ${src})
  # Generated code, not ours to warn about. Some external scanners copy zero bytes from a null
  # buffer (memcpy(dst, NULL, 0) when their stack is empty), which trips the sanitizer's non-null
  # check; Kotlin's, built from the guarded copy above, keeps the check.
  target_compile_options(${target} PRIVATE -w)
  if(NOT name STREQUAL "kotlin")
    target_compile_options(${target} PRIVATE -fno-sanitize=nonnull-attribute)
  endif()
  target_link_libraries(${target} PUBLIC PkgConfig::TREE_SITTER)
endfunction()
