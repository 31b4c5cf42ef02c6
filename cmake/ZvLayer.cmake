# zv_add_layer(<name> <folder> DEPS <libs...> [TEST_DEPS <libs...>] [SERIAL_SUITES <suites...>]
#              [LONG_SUITES <suite>=<entries>...] [RECURSIVE] [EXCLUDE <file names...>])
# Builds the static library zv_<name> from every source in <folder> (not its sub-folders, which are layers of their
# own; RECURSIVE takes the sub-folders too, for a layer kept in several folders) and, when tests are on, the
# GoogleTest executable zv_<name>_tests from the matching folder under tests/ (with RECURSIVE its sub-folders too),
# registered with CTest one entry per test suite (SERIAL_SUITES run alone; LONG_SUITES split and started first, see
# zv_discover_suites). The library and its tests compile in unity batches (zv_library_build_options). EXCLUDE keeps
# sources of the folder out of the library (a program's main unit).
function(zv_add_layer name folder)
  cmake_parse_arguments(ARG "RECURSIVE" "" "DEPS;TEST_DEPS;SERIAL_SUITES;LONG_SUITES;EXCLUDE" ${ARGN})
  set(glob GLOB)
  if(ARG_RECURSIVE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${folder}/${excluded})
  endforeach()
  file(${glob} hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  if(NOT srcs)
    # A layer whose units are not written yet still gives a library, so that the layers above can link to it.
    set(empty ${CMAKE_BINARY_DIR}/zv_${name}_empty.cpp)
    file(WRITE ${empty} "// empty layer\n")
    set(srcs ${empty})
  endif()
  add_library(zv_${name} STATIC ${srcs} ${hdrs})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/${folder} ${CMAKE_SOURCE_DIR}/src)
  if(ARG_RECURSIVE)
    # The headers of a layer kept in several folders are included by their bare names from every sub-folder.
    foreach(hdr ${hdrs})
      get_filename_component(hdir ${hdr} DIRECTORY)
      list(APPEND hdirs ${hdir})
    endforeach()
    if(hdirs)
      list(REMOVE_DUPLICATES hdirs)
      target_include_directories(zv_${name} PUBLIC ${hdirs})
    endif()
  endif()
  target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})
  zv_library_build_options(zv_${name})

  if(ZV_BUILD_TESTS)
    string(REPLACE "src/" "tests/" tfolder ${folder})
    file(${glob} tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${tfolder}/*.cpp)
    if(tsrcs)
      add_executable(zv_${name}_tests ${tsrcs})
      target_include_directories(zv_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/${tfolder})
      target_link_libraries(zv_${name}_tests PRIVATE zv_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      zv_test_build_options(zv_${name}_tests)
      zv_discover_suites(zv_${name}_tests SERIAL_SUITES ${ARG_SERIAL_SUITES} LONG_SUITES ${ARG_LONG_SUITES})
    endif()
  endif()
endfunction()

# zv_add_test_support(<layer> DEPS <libs...> [EXCLUDE <file names...>])
# Builds the static library zv_test_support_<layer> from tests/support/<layer>/*.cpp: the shared test doubles and
# fixtures of one layer, which the tests of that layer and of every layer above link through TEST_DEPS. Headers are
# included by their bare names (or as "support/<layer>/<file>.h"). One target per layer keeps a lower layer's tests
# from linking a higher layer's library. EXCLUDE names sources of the folder that a library of their own builds
# (one the benchmarks link as well, without GoogleTest); list that library in DEPS.
function(zv_add_test_support layer)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/${layer}/*.cpp)
  foreach(name ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/tests/support/${layer}/${name})
  endforeach()
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/${layer}/*.h)
  add_library(zv_test_support_${layer} STATIC ${srcs} ${hdrs})
  target_include_directories(zv_test_support_${layer} PUBLIC ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_SOURCE_DIR}/tests/support/${layer})
  target_link_libraries(zv_test_support_${layer} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
  zv_test_build_options(zv_test_support_${layer})
endfunction()

# Unity builds: the sources of a target are compiled in batches of ZV_UNITY_BATCH files, which pays the standard
# library and project headers once per batch. A unit that cannot share a batch (file-local names that clash) sets the
# source property SKIP_UNITY_BUILD_INCLUSION; the cure for a clash is a distinct name, never a change of behaviour.
function(zv_library_build_options target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH ${ZV_UNITY_BATCH})
  endif()
  if(ZV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    # GCC takes a unit compiled as an included file for a header and warns when one of its classes uses a type of
    # the unit's anonymous namespace (test fixtures are bases of the TEST_F classes); in a unity batch that unit is
    # still compiled exactly once, so the warning says nothing there.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Test executables and test support libraries: unity batches, the sanitizer build's test optimisation level, and a
# precompiled header with GoogleTest and GoogleMock, which every test unit includes and which cost more to parse than
# most units themselves.
function(zv_test_build_options target)
  # Test programs take batches of their own size (ZV_TEST_UNITY_BATCH): their units are small and share the heavy
  # GoogleTest and fixture headers, so larger batches pay those fewer times.
  zv_library_build_options(${target} BATCH ${ZV_TEST_UNITY_BATCH})
  if(ZV_SANITIZE)
    # Test bodies cost far more to optimise than they gain: the time of a test run is spent in the libraries. They
    # also go without UBSan's checks, which cost about a third of a test batch's compile time: the code under test,
    # the libraries, keeps both sanitizers, and the test bodies keep AddressSanitizer.
    target_compile_options(${target} PRIVATE ${ZV_SANITIZE_TEST_OPTIMIZE} ${ZV_SANITIZE_TEST_FLAGS})
  elseif(ZV_TEST_OPTIMIZE)
    # The pooled-memory run's test bodies likewise: the libraries keep the build type's level.
    target_compile_options(${target} PRIVATE ${ZV_TEST_OPTIMIZE})
  endif()
  if(ZV_PCH)
    zv_test_pch()
    target_precompile_headers(${target} REUSE_FROM zv_test_pch)
  endif()
endfunction()

# The one precompiled GoogleTest and GoogleMock header every test target reuses: the test targets share their
# compile options, so one header compiled once serves them all (instead of once per target). Macros a target defines
# on its own (program paths) do not reach these headers, so the compiler accepts it for each of them.
function(zv_test_pch)
  if(TARGET zv_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/zv_test_pch.cpp)
  file(WRITE ${src} "// The shared precompiled header of the test targets.\n")
  add_library(zv_test_pch STATIC ${src})
  target_link_libraries(zv_test_pch PUBLIC GTest::gtest GTest::gmock)
  if(ZV_SANITIZE)
    target_compile_options(zv_test_pch PRIVATE ${ZV_SANITIZE_TEST_OPTIMIZE} ${ZV_SANITIZE_TEST_FLAGS})
  elseif(ZV_TEST_OPTIMIZE)
    target_compile_options(zv_test_pch PRIVATE ${ZV_TEST_OPTIMIZE})
  endif()
  target_precompile_headers(zv_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang records the headers' modification times in the header it precompiles and refuses it when they differ;
    # without them a header taken from the compiler cache (another tree's) is accepted, as with GCC.
    target_compile_options(zv_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# zv_discover_suites(<target> [SERIAL_SUITES <suites...>] [LONG_SUITES <suite>=<entries>...])
# Registers the test executable with CTest after every link: one entry per test suite (a suite of more than
# ZV_CASES_PER_TEST cases is split evenly; with ZV_PACK_SUITES, small suites that follow each other share an entry of
# at most that many cases), see cmake/ZvDiscoverSuites.cmake. Suites named in SERIAL_SUITES run alone
# (RUN_SERIAL, label "serial"): tests that measure the machine or depend on its idle time. Suites named in LONG_SUITES
# (<suite>=<entries>, those that take long seconds under the sanitizers) are split into at least that many entries,
# their cases dealt out in turn, and start before the other entries (COST).
function(zv_discover_suites target)
  cmake_parse_arguments(ARG "" "" "SERIAL_SUITES;LONG_SUITES" ${ARGN})
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  string(REPLACE ";" "," serial "${ARG_SERIAL_SUITES}")
  string(REPLACE ";" "," long "${ARG_LONG_SUITES}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D TEST_TARGET=${target}
            -D TEST_WORKING_DIR=${CMAKE_BINARY_DIR} -D CTEST_FILE=${ctest_file} -D MAX_CASES=${ZV_CASES_PER_TEST}
            -D TEST_TIMEOUT=600 -D SERIAL_SUITES=${serial} -D LONG_SUITES=${long}
            -D PACK_SUITES=${ZV_PACK_SUITES}
            -P ${CMAKE_SOURCE_DIR}/cmake/ZvDiscoverSuites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  file(WRITE ${include_file}
       "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
