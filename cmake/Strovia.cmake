# strovia_package(<name> [DEPS ...] [TEST_DEPS ...])
#   Declares the package in the current directory: a static library
#   strovia_<name> from every .cpp here except *_test.cpp, and, when there are
#   any, one test executable <name>_test from the *_test.cpp files, registered
#   with ctest. Headers are included by their path from the project root
#   ("core/base/error.h"). Tests run from the package directory; they find
#   their fixtures through STROVIA_TESTDATA_DIR and the real agent transcripts
#   beside the project through STROVIA_REALWORLD_DIR.
function(strovia_package name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(lib_sources)
    add_library(strovia_${name} STATIC ${lib_sources})
    target_include_directories(strovia_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(strovia_${name} PUBLIC ${A_DEPS})
  else()
    add_library(strovia_${name} INTERFACE)
    target_include_directories(strovia_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(strovia_${name} INTERFACE ${A_DEPS})
  endif()

  if(STROVIA_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE strovia_${name} ${A_TEST_DEPS}
      GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_test PRIVATE
      STROVIA_REALWORLD_DIR="${PROJECT_SOURCE_DIR}/../shared/realworld"
      STROVIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      STROVIA_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    add_test(NAME ${name} COMMAND ${name}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()
