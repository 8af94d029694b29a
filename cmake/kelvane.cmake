# Helpers that keep every folder's CMakeLists.txt to a few lines.
#
#   kelvane_library(vintrel_kernel SOURCES a.cpp b.cpp DEPS nlohmann_json::nlohmann_json)
#   kelvane_test(vintrel_kernel_tests SOURCES a_test.cpp DEPS vintrel_kernel RUNS helper_program)
#   kelvane_bench(vintrel_kernel_bench SOURCES a_bench.cpp DEPS vintrel_kernel)

# One static library per source folder; headers are included from the repository root.
# Under ThreadSanitizer a library is built only when a test program that the build makes needs it.
function(kelvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(KELVANE_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # The tests' own libraries (fakes, fixtures) are test code.
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
    kelvane_test_compile(${name})
  endif()
  kelvane_batch_sources(${name})
endfunction()

# One GoogleTest executable per tested folder, its cases discovered by ctest. RUNS names programs
# of the build that the tests start, so that they are built first. Under ThreadSanitizer only the
# programs that KELVANE_TSAN_TESTS names (tests/CMakeLists.txt) are built.
function(kelvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  if(KELVANE_TSAN AND NOT name IN_LIST KELVANE_TSAN_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kelvane_batch_sources(${name})
  if(ARG_RUNS)
    add_dependencies(${name} ${ARG_RUNS})
  endif()
  kelvane_test_compile(${name})
  if(KELVANE_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM kelvane_test_pch)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # The start-up that many tests run also starts the telemetry export loop; switched off here, it
  # never posts to the real collector. The export tests give the loop an environment of their own.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "KELVANE_TELEMETRY=0")
endfunction()

# Adds a folder's test sources to a test program made in a folder above it: the host's small
# folders share kelvane_app_tests (tests/CMakeLists.txt), and the run loops of two bot channels the
# other channels' program. A program of one or two sources spends most of its compile on
# GoogleTest's headers and the standard library's inline code, which a shared program compiles
# once per batch. The folders that share a program link about the same libraries: every test
# starts the whole program, and under AddressSanitizer a large one takes a third of a second.
# Under ThreadSanitizer the program is not made.
#
#   kelvane_test_sources(kelvane_app_tests SOURCES avatar_fetch_test.cpp DEPS kelvane_avatar)
function(kelvane_test_sources program)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  if(NOT TARGET ${program})
    return()
  endif()
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  target_sources(${program} PRIVATE ${ARG_SOURCES})
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  if(ARG_RUNS)
    add_dependencies(${program} ${ARG_RUNS})
  endif()
endfunction()

# The compile options of every test program and of their shared precompiled header
# (kelvane_test_pch, tests/support): GCC takes a precompiled header only under the flags and
# defines it was made with, and one made at another -O level can crash it.
function(kelvane_test_compile name)
  # The test sources themselves need little optimisation, and most of their compile is spent
  # optimising GoogleTest's assertion templates and the inline code of the headers: -Og takes a
  # quarter off -O1 (-O0 emits every inline function uninlined and is slower to compile). Under
  # ThreadSanitizer too, as -O0 keeps every local in memory and each of its accesses is
  # instrumented: -Og takes a fifth off the test batches. Under AddressSanitizer they are compiled
  # as in the plain build (tests/CMakeLists.txt). The code under test keeps the build's level.
  if(KELVANE_TSAN OR CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  # Their debug information is line tables and function names (-g1), in a Debug build too: enough
  # for a failed assertion's or a sanitizer's stack trace, at two thirds of the compile time of -g.
  # KELVANE_FULL_DEBUG gives them full debug information.
  if(NOT KELVANE_FULL_DEBUG AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -g1)
  endif()
  if(KELVANE_TEST_PCH)
    # Half of the programs have -pthread (it defines _REENTRANT) from a library they use; all do.
    target_compile_options(${name} PRIVATE -pthread)
  endif()
  if(KELVANE_TEST_PCH AND kelvane_pch_launcher)
    # ccache sees through the header only with the marker that -fpch-preprocess leaves.
    target_compile_options(${name} PRIVATE -fpch-preprocess)
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${kelvane_pch_launcher}")
  endif()
endfunction()

# Under KELVANE_UNITY, compiles the C++ sources of `target` in batches: each batch is a file of
# the build folder that includes KELVANE_UNITY_BATCH of them by their path from the repository
# root, so a batch's text is the same in every checkout and the compiler cache serves a fresh
# clone. Runs when the folder's CMakeLists.txt is done, so that it sees the properties set on
# single sources after the target: a source with compile definitions or options of its own, a
# generated one and one outside the repository are compiled alone. A batch of one is the source
# itself.
#
# Sources of a batch share one translation unit: names at namespace scope, in unnamed namespaces
# too, must differ between the sources of one target, and a source's `using namespace` and
# macros reach the sources after it.
function(kelvane_batch_sources target)
  if(KELVANE_UNITY)
    # A deferred call's arguments are read when it runs, in the folder's scope: pass the name.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL kelvane_write_batches [[${target}]])")
  endif()
endfunction()

function(kelvane_write_batches target)
  get_target_property(sources ${target} SOURCES)
  set(batched)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(defines ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(generated ${source} GENERATED)
    if(path MATCHES "\\.cpp$" AND path MATCHES "^${PROJECT_SOURCE_DIR}/"
       AND NOT path MATCHES "^${PROJECT_BINARY_DIR}/" AND NOT generated
       AND NOT defines AND NOT options)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES batched)
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # Batches of even size: eleven sources at eight a batch are two batches of six and five.
  math(EXPR batches "(${count} + ${KELVANE_UNITY_BATCH} - 1) / ${KELVANE_UNITY_BATCH}")
  set(index 0)
  set(batch 0)
  set(content "")
  foreach(source IN LISTS batched)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${path})
    string(APPEND content "#include \"${relative}\"\n")
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR index "${index} + 1")
    math(EXPR end "(${batch} + 1) * ${count} / ${batches}")
    if(index EQUAL end)
      set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
      file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
      target_sources(${target} PRIVATE ${file})
      # The warning is about headers, whose classes every source shares; a source's own classes
      # that hold its unnamed namespace's types read to GCC as a header's in a batch.
      set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES
                                  COMPILE_OPTIONS -Wno-subobject-linkage)
      set(content "")
      math(EXPR batch "${batch} + 1")
    endif()
  endforeach()
endfunction()

# One Google Benchmark executable per area; never part of the test run.
function(kelvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Embeds a front-end build folder into a target as a constant bundle table. The generator
# (app/context/bundle_gen) writes NAME.bin (the Brotli streams), NAME.S (which embeds them with
# `.incbin`) and NAME.cpp (the index and the policy hashes, and FUNCTION returning the table);
# the two sources are appended to OUT_VAR, to be listed among a target's sources in the same
# folder. Every file of DIST is a dependency, so an edited front-end file regenerates the bundle
# and relinks, and nothing else; DEPENDS adds outputs of a build step that produces DIST.
#
#   kelvane_frontend_bundle(sources NAME app_frontend DIST ${dist}
#                           FUNCTION kelvane::context::app_frontend_table)
function(kelvane_frontend_bundle out_var)
  cmake_parse_arguments(ARG "" "NAME;DIST;FUNCTION" "DEPENDS" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/generated/frontend_bundles/${ARG_NAME})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ARG_DIST}/*)
  add_custom_command(
    OUTPUT ${dir}/${ARG_NAME}.bin ${dir}/${ARG_NAME}.S ${dir}/${ARG_NAME}.cpp
    COMMAND kelvane_bundle_gen ${ARG_DIST} ${dir} ${ARG_NAME} ${ARG_FUNCTION}
    DEPENDS kelvane_bundle_gen ${files} ${ARG_DEPENDS}
    COMMENT "Embedding the front-end folder ${ARG_DIST} as the bundle ${ARG_NAME}"
    VERBATIM
  )
  # The assembler finds the blob on its include path; the file names no absolute path, so its
  # bytes are the same in every checkout. Its compile depends on the blob as well, since no
  # dependency scanner sees an `.incbin`.
  set_property(SOURCE ${dir}/${ARG_NAME}.S APPEND PROPERTY COMPILE_OPTIONS "-Wa,-I${dir}")
  set_property(SOURCE ${dir}/${ARG_NAME}.S APPEND PROPERTY OBJECT_DEPENDS ${dir}/${ARG_NAME}.bin)
  set(${out_var} ${${out_var}} ${dir}/${ARG_NAME}.S ${dir}/${ARG_NAME}.cpp PARENT_SCOPE)
endfunction()

# Embeds a text file of the source tree into a target as two symbols, SYMBOL (its first byte)
# and SYMBOL_end (one past its last), read as
#   extern "C" const char SYMBOL[]; extern "C" const char SYMBOL_end[];
# The generated assembler source is appended to OUT_VAR, to be listed among a target's sources;
# an edited text file reassembles it and relinks, and nothing else.
#
#   kelvane_embed_text(sources SYMBOL vintrel_review_rules FILE review_rules.txt)
function(kelvane_embed_text out_var)
  cmake_parse_arguments(ARG "" "SYMBOL;FILE" "" ${ARGN})
  get_filename_component(file ${ARG_FILE} ABSOLUTE)
  get_filename_component(file_dir ${file} DIRECTORY)
  get_filename_component(file_name ${file} NAME)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_SYMBOL}.S)
  file(CONFIGURE OUTPUT ${source} CONTENT
"\t.section .rodata
\t.global @ARG_SYMBOL@
\t.type @ARG_SYMBOL@, @object
@ARG_SYMBOL@:
\t.incbin \"@file_name@\"
\t.global @ARG_SYMBOL@_end
\t.type @ARG_SYMBOL@_end, @object
@ARG_SYMBOL@_end:
\t.byte 0
\t.section .note.GNU-stack,\"\",@progbits
" @ONLY)
  # As with the bundle: the assembler finds the file on its include path, and no dependency
  # scanner sees an `.incbin`.
  set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS "-Wa,-I${file_dir}")
  set_property(SOURCE ${source} APPEND PROPERTY OBJECT_DEPENDS ${file})
  set(${out_var} ${${out_var}} ${source} PARENT_SCOPE)
endfunction()
