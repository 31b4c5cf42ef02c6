# zv_add_layer(<name> <folder> DEPS <libs...>)
# Builds the static library zv_<name> from every source in <folder> (not its sub-folders, which are layers of their
# own) and, when tests are on, the GoogleTest executable zv_<name>_tests from the matching folder under tests/,
# registered with CTest.
function(zv_add_layer name folder)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  if(NOT srcs)
    # A layer whose units are not written yet still gives a library, so that the layers above can link to it.
    set(empty ${CMAKE_BINARY_DIR}/zv_${name}_empty.cpp)
    file(WRITE ${empty} "// empty layer\n")
    set(srcs ${empty})
  endif()
  add_library(zv_${name} STATIC ${srcs} ${hdrs})
  target_include_directories(zv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/${folder} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(zv_${name} PUBLIC ${ARG_DEPS})

  if(ZV_BUILD_TESTS)
    string(REPLACE "src/" "tests/" tfolder ${folder})
    file(GLOB tsrcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${tfolder}/*.cpp)
    if(tsrcs)
      add_executable(zv_${name}_tests ${tsrcs})
      target_include_directories(zv_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/${tfolder})
      target_link_libraries(zv_${name}_tests PRIVATE zv_${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(zv_${name}_tests
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# zv_add_test_support(<layer> DEPS <libs...>)
# Builds the static library zv_test_support_<layer> from tests/support/<layer>/*.cpp: the shared test doubles and
# fixtures of one layer, which the tests of that layer and of every layer above link through TEST_DEPS. Headers are
# included by their bare names (or as "support/<layer>/<file>.h"). One target per layer keeps a lower layer's tests
# from linking a higher layer's library.
function(zv_add_test_support layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT ZV_BUILD_TESTS)
    return()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/${layer}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/${layer}/*.h)
  add_library(zv_test_support_${layer} STATIC ${srcs} ${hdrs})
  target_include_directories(zv_test_support_${layer} PUBLIC ${CMAKE_SOURCE_DIR}/tests
                             ${CMAKE_SOURCE_DIR}/tests/support/${layer})
  target_link_libraries(zv_test_support_${layer} PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
endfunction()
