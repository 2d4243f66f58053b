# zarn_package(<name> [DEPS <libs>...] [TEST_DEPS <libs>...])
#
# One library per folder: every .cpp of the folder except *_test.cpp, *_bench.cpp and *_fuzz.cpp
# goes into the library zarn_<name> (prefixed, so that a package named m or base can never be
# taken for the system library of that name); every *_test.cpp goes into the test binary
# <name>_test, whose cases CTest discovers (not in a fuzz build). Sources are included from the project root
# ("peer/wire/header.hpp").
function(zarn_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(target zarn_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  # A fuzz build (ZARN_FUZZ) needs the libraries only, a build without tests none of them.
  if(tests AND ZARN_BUILD_TESTS AND NOT ZARN_FUZZ)
    add_executable(${name}_test ${tests})
    # Every test binary links the shared helpers of lib/base/basetest (the error matchers).
    target_link_libraries(${name}_test PRIVATE ${target} ${P_TEST_DEPS} zarn_basetest
                                                 GTest::gmock_main Threads::Threads)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "ZARN_TEST_TMPDIR=${CMAKE_BINARY_DIR}/testtmp")
  endif()
endfunction()

# zarn_test_subdirectory(<dir>): a folder of test helpers, left out when nothing needs them (a
# build with ZARN_BUILD_TESTS off that is not a fuzz build).
macro(zarn_test_subdirectory dir)
  if(zarn_test_support)
    add_subdirectory(${dir})
  endif()
endmacro()
