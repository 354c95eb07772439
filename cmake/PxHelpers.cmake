# Helpers shared by every folder's CMakeLists.txt.

set(PX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# px_add_static_library(<target> [OBJECT] [HIDDEN] SOURCES <files...>
#                       [INCLUDE <dirs...>] [LIBS <libs...>] [PRIVATE_LIBS <libs...>])
# A piece of the tree's code compiled once and linked into the modules,
# programs, tests and benchmarks that need it: a static library, or with
# OBJECT an object library (a module takes all of its objects, the exports
# among them, not only what something already refers to).  Like everything
# it is position-independent (CMAKE_POSITION_INDEPENDENT_CODE at the top),
# so a shared module may link it.  HIDDEN gives its symbols hidden
# visibility: each module that links it keeps its own copy of its state and
# shows none of it.  INCLUDE are the folders its users include from, LIBS
# what it and its users link, PRIVATE_LIBS what it alone links.
function(px_add_static_library target)
  cmake_parse_arguments(L "OBJECT;HIDDEN" "" "SOURCES;INCLUDE;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT L_SOURCES)
    message(FATAL_ERROR "px_add_static_library(${target}) needs its SOURCES")
  endif()
  if(L_OBJECT)
    add_library(${target} OBJECT ${L_SOURCES})
  else()
    add_library(${target} STATIC ${L_SOURCES})
  endif()
  if(L_INCLUDE)
    target_include_directories(${target} PUBLIC ${L_INCLUDE})
  endif()
  if(L_HIDDEN)
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# px_add_gtest(<target> LABEL <module> SOURCES <files...> [LIBS <libs...>]
#              [THREADS] [ENVIRONMENT <VAR=value>] [LSAN_SUPPRESSIONS <file>])
# ENVIRONMENT sets one variable for every test; LSAN_SUPPRESSIONS gives
# LeakSanitizer a suppression file (for leaks inside outside libraries;
# cmake/lsan-libxml2.supp where none is given).
# Built with PX_TSAN, every test gets ThreadSanitizer's suppressions of
# libxml2's clean-up (cmake/tsan-libxml2.supp); built with PX_SANITIZE,
# LeakSanitizer without its guess at the bounds of loaded modules' thread data
# (below).
# Builds a GoogleTest program linked with the fresh-root test main and
# registers each of its tests with CTest under the module's label.  Each test
# runs in its own process, and every process gets a fresh temporary root.
# THREADS: the program's tests meet other threads or processes of ours, and
# the test command runs them under ThreadSanitizer too: they carry the label
# "threads" as well, and px_tests_threads builds the program.  A program
# whose other tests run in one thread can give its threaded ones to a
# program of their own, so the sanitizer's round stays short.
function(px_add_gtest target)
  cmake_parse_arguments(T "THREADS" "LABEL;TIMEOUT;ENVIRONMENT;LSAN_SUPPRESSIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "px_add_gtest(${target}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  # Not a program of the system (px_thread_safety leaves it out).
  set_target_properties(${target} PROPERTIES PX_TEST_PROGRAM ON)
  target_link_libraries(${target} PRIVATE ${T_LIBS} px_testmain GTest::gtest GTest::gmock)
  set(env_properties)
  # One variable each: test discovery passes a property's list on as
  # separate words.
  if(T_ENVIRONMENT)
    set(env_properties ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  # LeakSanitizer's options go in one modification: a second would replace
  # the first.
  if(PX_SANITIZE)
    # The leak check at exit scans each thread's blocks of a loaded module's
    # thread_local data.  GCC's sanitizer runtime guesses a block's bounds
    # from the 16 bytes before it whenever it begins 16 bytes into a page (an
    # old glibc's layout); glibc now takes the block from malloc, so the guess
    # reads AddressSanitizer's own chunk header, and the check scans a range
    # that is not there and dies ("Tracer caught signal 11"), now and then, in
    # any program that loads one of our modules.  Without the guess the
    # blocks are still scanned: the leak check counts what the dynamic linker
    # allocated as reachable.
    set(lsan_options ":intercept_tls_get_addr=0")
  else()
    set(lsan_options "")
  endif()
  if(NOT T_LSAN_SUPPRESSIONS)
    # libxml2's state of a thread still ending at the exit (see the file).
    set(T_LSAN_SUPPRESSIONS ${PX_CMAKE_DIR}/lsan-libxml2.supp)
  endif()
  list(APPEND env_properties ENVIRONMENT_MODIFICATION
    "LSAN_OPTIONS=set:suppressions=${T_LSAN_SUPPRESSIONS}${lsan_options}")
  if(PX_TSAN)
    # Races reported only inside libxml2's clean-up (see the file).
    list(APPEND env_properties ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append::suppressions=${PX_CMAKE_DIR}/tsan-libxml2.supp")
  endif()
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${env_properties}
    DISCOVERY_TIMEOUT 60)
  px_label_needs(${T_LABEL} ${target})
  if(T_THREADS)
    # The second label is given once CTest has read the discovered tests
    # (their names are in <target>_TESTS): test discovery would pass a list
    # of labels on as separate words.
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_threads.cmake")
    file(CONFIGURE OUTPUT "${script}" CONTENT
      "if(@target@_TESTS)\n  set_tests_properties(\${@target@_TESTS} PROPERTIES LABELS \"@T_LABEL@;threads\")\nendif()\n" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    px_label_needs(threads ${target})
  endif()
endfunction()

# px_add_fuzzer(<target> SOURCES <files...> [LIBS <libs...>] [SEEDS <folder>])
# A libFuzzer target, for a tree configured with PX_FUZZ (clang; the top
# level compiles everything with the fuzzer's coverage and AddressSanitizer):
# a program linked with libFuzzer's main.  SEEDS is the folder of its seed
# inputs in the source tree.  The top level lists every target with its
# seeds in <build>/fuzzers.txt, which scripts/fuzz.sh runs, and makes the
# target px_fuzzers that builds them all.
function(px_add_fuzzer target)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(seeds "")
  if(F_SEEDS)
    cmake_path(ABSOLUTE_PATH F_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE seeds)
    if(NOT IS_DIRECTORY "${seeds}")
      message(FATAL_ERROR "px_add_fuzzer(${target}): no seed folder ${seeds}")
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY PX_FUZZERS ${target})
  set_property(GLOBAL PROPERTY PX_FUZZER_SEEDS_${target} "${seeds}")
endfunction()

# px_test_files(<target> [BUILT <MACRO> <built target>...]
#                [OUTPUT <MACRO> <file the build writes into its bin folder>...]
#                [SOURCE <MACRO> <path under the source tree>...])
# Defines each MACRO for the test program as the path of a built target's
# file or another built file beside it, or of a file of the source tree,
# found when the test runs
# (px::test::BuiltFile, SourceFile).  No folder of this build or checkout
# reaches the compile command, so a clean clone hits the compiler cache.
file(WRITE ${CMAKE_BINARY_DIR}/bin/px-source-dir "${PROJECT_SOURCE_DIR}\n")
function(px_test_files target)
  cmake_parse_arguments(F "" "" "BUILT;OUTPUT;SOURCE" ${ARGN})
  set(defs)
  while(F_BUILT)
    list(POP_FRONT F_BUILT macro built)
    list(APPEND defs "${macro}=::px::test::BuiltFile(\"$<TARGET_FILE_NAME:${built}>\")")
    add_dependencies(${target} ${built})
  endwhile()
  while(F_OUTPUT)
    list(POP_FRONT F_OUTPUT macro name)
    list(APPEND defs "${macro}=::px::test::BuiltFile(\"${name}\")")
  endwhile()
  while(F_SOURCE)
    list(POP_FRONT F_SOURCE macro relative)
    list(APPEND defs "${macro}=::px::test::SourceFile(\"${relative}\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${defs})
  target_compile_options(${target} PRIVATE -include px_test_files.h)
endfunction()

# px_label_needs(<label> <targets...>): what the tests of a label need built.
# The top level makes a target px_tests_<label> of them, so that a round that
# runs only some labels builds only what their tests run.
function(px_label_needs label)
  set_property(GLOBAL APPEND PROPERTY PX_LABELS ${label})
  set_property(GLOBAL APPEND PROPERTY PX_LABEL_NEEDS_${label} ${ARGN})
endfunction()

# px_add_module(<target> LABEL <module> EXPORTS <symbols...> SOURCES <files...>
#               [LIBS <libs...>] [OUTPUT_NAME <name>])
# px_add_module(<target> LABEL <module> EXPORTS_FILE <file> SOURCES ...)
# px_add_module(... EXPORTS <names...> EXPORT_PATTERNS <globs...> ...)
#   names and, for a module that exports a C++ class, glob patterns of the
#   class's mangled names (e.g. "_ZN5Klass*"); the export test then wants
#   every symbol to match a name or a pattern, and every pattern to match
#   the same, with the symbols listed in a file, one name a line (for a
#   module with a long list, or one whose list clients read too)
# A library the system loads at run time (LoadLibraryW, dlopen): a shared
# object that exports exactly EXPORTS and nothing else, e.g.
#
#   px_add_module(lldcore LABEL lldcore EXPORTS Control Read
#     SOURCES ... LIBS ...)
#
# EXPORTS names the symbols as the loader looks them up (extern "C" names;
# mark them PX_EXPORT in the source as well, for readers).  The list becomes
# the module's linker version script, so nothing else leaves the module: not
# the static libraries it links (each module keeps its own copy of their
# state), not the standard library's template instantiations and unique
# symbols that hidden visibility alone lets through.  A test
# "<target>_exports", labelled "exports" and LABEL, compares the built
# module's dynamic symbols (nm -D --defined-only) with the list, in whatever
# build type the folder is configured for.  Every module belongs to the
# px_modules target, which builds them all.
function(px_add_module target)
  cmake_parse_arguments(M "" "OUTPUT_NAME;LABEL;EXPORTS_FILE" "SOURCES;LIBS;EXPORTS;EXPORT_PATTERNS" ${ARGN})
  if(M_EXPORTS_FILE)
    file(STRINGS ${M_EXPORTS_FILE} from_file REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND M_EXPORTS ${from_file})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${M_EXPORTS_FILE})
  endif()
  if(NOT M_LABEL OR NOT M_EXPORTS)
    message(FATAL_ERROR "px_add_module(${target}) needs a LABEL and its EXPORTS")
  endif()
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(M_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${M_OUTPUT_NAME})
  endif()
  target_link_libraries(${target} PRIVATE ${M_LIBS})

  list(SORT M_EXPORTS)
  list(JOIN M_EXPORTS ";\n    " globals)
  foreach(pattern IN LISTS M_EXPORT_PATTERNS)
    string(APPEND globals ";\n    ${pattern}")
  endforeach()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.exports.map")
  # An anonymous version node: the module's symbols carry no version, as a
  # loader that looks them up by plain name expects.
  file(CONFIGURE OUTPUT "${script}" CONTENT "{\n  global:\n    ${globals};\n  local: *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${script})
  if(NOT PX_FUZZ)
    # clang's sanitizer runtimes live in the executable, so an instrumented
    # module has undefined references by design.
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${script}")

  list(JOIN M_EXPORTS "," export_list)
  list(JOIN M_EXPORT_PATTERNS "," pattern_list)
  add_test(NAME ${target}_exports
    COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:${target}> -DEXPORTS=${export_list}
      "-DPATTERNS=${pattern_list}" -DNM=${CMAKE_NM} -P ${PX_CMAKE_DIR}/PxCheckExports.cmake)
  set_tests_properties(${target}_exports PROPERTIES LABELS "exports;${M_LABEL}" TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY PX_MODULES ${target})
  px_label_needs(${M_LABEL} ${target})
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/PxResources.cmake)
