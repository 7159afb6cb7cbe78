# tvr_register_tests(TARGET): the GoogleTest binary's tests for ctest, told where the build
# folder is. On Linux one ctest entry per test. Cross-built for Windows, every process start
# under wine costs a good part of a second, and listing the tests would start each binary at
# build time too: there one entry per binary, whose output names any failing test.
function(tvr_register_tests target)
  if(CMAKE_CROSSCOMPILING AND WIN32)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "TVR_BUILD_DIR=${PROJECT_BINARY_DIR}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TVR_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# tvr_module(NAME DEPS ...): one static library per source folder, built from its *.cc files
# (tests and the other platform's variants left out), plus one test binary from its *_test.cc.
function(tvr_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(REMOVE_ITEM srcs ${tests} "")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cc$")
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(srcs)
    add_library(tvr_${name} STATIC ${srcs})
    target_include_directories(tvr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(tvr_${name} PUBLIC ${M_DEPS})
  else()
    # A folder whose sources are still to come: headers only.
    add_library(tvr_${name} INTERFACE)
    target_include_directories(tvr_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
    target_link_libraries(tvr_${name} INTERFACE ${M_DEPS})
  endif()
  if(TVR_TESTS AND tests)
    if(WIN32)
      list(FILTER tests EXCLUDE REGEX "_posix_test\\.cc$")
    else()
      list(FILTER tests EXCLUDE REGEX "_win_test\\.cc$")
    endif()
    add_executable(tvr_${name}_tests ${tests})
    # The test files of one binary share most of their headers (GoogleTest, JSON, the module's
    # own): compiled a few at a time in one translation unit, the build parses them once.
    set_target_properties(tvr_${name}_tests PROPERTIES UNITY_BUILD ${TVR_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
    target_link_libraries(tvr_${name}_tests PRIVATE tvr_${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    tvr_register_tests(tvr_${name}_tests)
  endif()
endfunction()
