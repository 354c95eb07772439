# Helpers shared by every folder's CMakeLists.txt.

# px_add_gtest(<target> LABEL <module> SOURCES <files...> [LIBS <libs...>])
# Builds a GoogleTest program linked with the fresh-root test main and
# registers each of its tests with CTest under the module's label.  Each test
# runs in its own process, and every process gets a fresh temporary root.
function(px_add_gtest target)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "px_add_gtest(${target}) needs a LABEL")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} px_testmain GTest::gtest GTest::gmock)
  gtest_discover_tests(${target}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# px_add_module(<target> SOURCES <files...> [LIBS <libs...>])
# A library the system loads at run time: a shared object whose symbols are
# hidden unless marked for export, with the static libraries it links kept
# private to it (each module has its own copy of their state).
function(px_add_module target)
  cmake_parse_arguments(M "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${M_SOURCES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(M_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${M_OUTPUT_NAME})
  endif()
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/PxResources.cmake)
