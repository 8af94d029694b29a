# What makes builds fast: the compiler cache, split debug information and a fast linker.
#
# The cache is shared by every checkout on a machine: ccache is told that paths below the
# repository root are relative (base_dir) and to leave the build folder out of its hashes
# (hash_dir off), so a fresh clone in another folder, as CI makes, compiles nothing that an
# earlier build of the same sources compiled. Absolute paths of the checkout must therefore never
# reach a compile command: a test program that needs one (a fixture folder, a helper program of
# the build) has it written into one small generated source of its own (kelvane_test_path below),
# so that only that file misses the cache.
#
# Under KELVANE_TEST_PCH the test programs share a precompiled header (kelvane_test), which ccache
# caches only when it may ignore what it cannot see through one: the defines of the header and the
# time macros. The new header's times must not turn the direct mode off either. kelvane_pch_launcher
# adds that sloppiness for those targets only; the rest of the build keeps ccache's strict checks.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(kelvane_ccache_env
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_NOHASHDIR=1
    # Three configurations of a growing code base (plain, AddressSanitizer, ThreadSanitizer).
    CCACHE_MAXSIZE=25G
    # A miss is compiled once, its headers taken from the compiler's own dependency file (-MD, as
    # every compile of the build has), instead of being preprocessed first to look for a second
    # kind of hit that a checkout of the same sources never needs.
    CCACHE_DEPEND=1)
  set(kelvane_launcher ${CMAKE_COMMAND} -E env ${kelvane_ccache_env} ${CCACHE_PROGRAM})
  set(kelvane_pch_launcher
    ${CMAKE_COMMAND} -E env ${kelvane_ccache_env}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${kelvane_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kelvane_launcher})
endif()

# Debug information goes to .dwo files beside the objects instead of through the linker, which
# then reads and writes a fraction of the bytes.
set(kelvane_split_dwarf OFF)
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  add_compile_options(-gsplit-dwarf)
  set(kelvane_split_dwarf ON)
endif()

# GCC collects its garbage first when its heap reaches 128 MB and again each time the heap has
# doubled since: on our larger translation units that is 7-8 % of the compile (32 compiles of eight
# library and test batches, alternating: 854 against 789 CPU s), and the code is the same either
# way. Without those collections a unit holds a quarter more memory at its peak (a test batch
# 1.5 GB instead of 1.25), so it is done only where the machine has 3 GB for each core it may use
# and two more, at least as many as the jobs ninja runs by default: a small CI machine has that to
# spare, a many-core one may not.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_host_system_information(RESULT kelvane_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  execute_process(COMMAND nproc OUTPUT_VARIABLE kelvane_cores OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE kelvane_nproc_status)
  if(kelvane_nproc_status EQUAL 0 AND kelvane_cores MATCHES "^[0-9]+$")
    math(EXPR kelvane_memory_wanted_mb "3072 * (${kelvane_cores} + 2)")
    if(kelvane_memory_mb GREATER_EQUAL kelvane_memory_wanted_mb)
      add_compile_options(--param=ggc-min-expand=1000 --param=ggc-min-heapsize=4194304)
    endif()
  endif()
endif()

# mold when scripts/setup has installed it, else lld, else the system's linker. With split debug
# information GCC always writes name tables for the debugger (.debug_gnu_pubnames and pubtypes),
# which would be most of every test program; both linkers turn them into a far smaller index.
find_program(KELVANE_MOLD mold)
find_program(KELVANE_LLD ld.lld)
if(KELVANE_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(KELVANE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
if(kelvane_split_dwarf AND (KELVANE_MOLD OR KELVANE_LLD))
  add_link_options(-Wl,--gdb-index)
endif()

# Gives `target` the constant kelvane::test_paths::NAME, the text PATH: PATH may hold generator
# expressions ($<TARGET_FILE:...>), and NAME is declared in tests/support/test_paths.h. The
# constants of a target are defined in one generated source of the build folder,
# <target's folder>/test_paths/<target>_paths.cpp, which includes nothing but that header; every other
# source keeps a compile command without the checkout's path, so it stays in its batch and in the
# cache of another checkout.
#
#   kelvane_test_path(kelvane_layers_tests kSourceRoot ${PROJECT_SOURCE_DIR})
#   kelvane_test_path(kelvane_lib_gui_tests kKelvaneProgram $<TARGET_FILE:kelvane>)
function(kelvane_test_path target name path)
  if(NOT TARGET ${target})
    # Under ThreadSanitizer most test programs are not made (kelvane_test).
    if(KELVANE_TSAN)
      return()
    endif()
    message(FATAL_ERROR "kelvane_test_path: no target ${target}")
  endif()
  get_target_property(names ${target} KELVANE_TEST_PATH_NAMES)
  if(NOT names)
    get_target_property(target_source_dir ${target} SOURCE_DIR)
    get_target_property(target_binary_dir ${target} BINARY_DIR)
    set(file ${target_binary_dir}/test_paths/${target}_paths.cpp)
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES GENERATED ON)
    target_sources(${target} PRIVATE ${file})
    # Written when the target's folder is done, with every constant of the target: the folders
    # below it that add sources to it (kelvane_test_sources) may add constants too.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${target_source_dir}]] CALL kelvane_write_test_paths [[${target}]] [[${file}]])")
  elseif(name IN_LIST names)
    get_target_property(known ${target} KELVANE_TEST_PATH_${name})
    if(NOT known STREQUAL path)
      message(FATAL_ERROR "kelvane_test_path: ${target} has ${name} as ${known}, not ${path}")
    endif()
    return()
  endif()
  set_property(TARGET ${target} APPEND PROPERTY KELVANE_TEST_PATH_NAMES ${name})
  set_property(TARGET ${target} PROPERTY KELVANE_TEST_PATH_${name} ${path})
endfunction()

function(kelvane_write_test_paths target file)
  get_target_property(names ${target} KELVANE_TEST_PATH_NAMES)
  set(content "// The paths of ${target}, made by kelvane_test_path (cmake/toolchain.cmake).\n")
  string(APPEND content "#include \"tests/support/test_paths.h\"\n\n")
  string(APPEND content "namespace kelvane::test_paths {\n\n")
  foreach(name IN LISTS names)
    get_target_property(path ${target} KELVANE_TEST_PATH_${name})
    string(APPEND content "const char ${name}[] = \"${path}\";\n")
  endforeach()
  string(APPEND content "\n}  // namespace kelvane::test_paths\n")
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
endfunction()
