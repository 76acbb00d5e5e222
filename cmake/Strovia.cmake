# Executables of the address and undefined-behaviour sanitizer build are
# linked at a fixed address (not position-independent): the sanitizers' data
# holds millions of pointers, which a position-independent program has the
# loader relocate, page by page, every time it starts. That was half the
# start of a sanitized strovia (0.4 s), which the end-to-end tests start
# thousands of times. Nothing a test checks depends on where the program is
# loaded; release builds are left as they are.
if(STROVIA_SANITIZE AND NOT STROVIA_SANITIZE STREQUAL "thread" AND NOT STROVIA_FUZZ)
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# strovia_package(<name> [THREADS] [DEPS ...] [TEST_DEPS ...])
#   Declares the package in the current directory: a static library
#   strovia_<name> from every .cpp here except *_test.cpp, and, when there are
#   any, the package's tests from the *_test.cpp files (see strovia_tests).
#   Headers are included by their path from the project root
#   ("core/base/error.h"). THREADS: the package's code runs threads of its
#   own, or drives code that does; `make tsan` runs these packages' tests
#   under ThreadSanitizer (scripts/check-packages --threads lists them).
function(strovia_package name)
  cmake_parse_arguments(A "THREADS" "" "DEPS;TEST_DEPS" ${ARGN})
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

  if(test_sources)
    strovia_tests(${name} SOURCES ${test_sources} LIBS strovia_${name} ${A_TEST_DEPS})
  endif()
endfunction()

# strovia_tests(<name> SOURCES ... [LIBS ...] [DEFINITIONS ...] [DEPENDS ...])
#   The tests of one package, in the current directory. Linking a test
#   executable per package would link most of the project dozens of times, so
#   the sources are compiled into an object library <name>_tests and linked
#   into one executable per layer of the tree, tests/test_<layer> in the build
#   directory (see strovia_test_layer). ctest still has one entry <name> per
#   package, which runs only the tests defined in this directory
#   (--strovia_tests_in=<dir>), from this directory, so packages still run side
#   by side. The sources see STROVIA_TESTDATA_DIR (this directory's testdata),
#   STROVIA_SOURCE_DIR and STROVIA_REALWORLD_DIR (the real agent transcripts
#   beside the project). DEFINITIONS adds compile definitions; DEPENDS names
#   targets the tests run (built before the layer's executable).
#   `ninja <name>_test` builds the executable that holds the package's tests.
#   With STROVIA_TEST_PACKAGES set, only the packages named there get tests.
function(strovia_tests name)
  if(NOT STROVIA_TESTS)
    return()
  endif()
  if(STROVIA_TEST_PACKAGES AND NOT name IN_LIST STROVIA_TEST_PACKAGES)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS" ${ARGN})
  strovia_test_layer(layer ${CMAKE_CURRENT_SOURCE_DIR})

  add_library(${name}_tests OBJECT ${A_SOURCES})
  target_link_libraries(${name}_tests PUBLIC ${A_LIBS} strovia_testsupport GTest::gmock GTest::gtest)
  target_compile_definitions(${name}_tests PRIVATE
    STROVIA_REALWORLD_DIR="${PROJECT_SOURCE_DIR}/../shared/realworld"
    STROVIA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    STROVIA_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    ${A_DEFINITIONS})
  # Some libraries' flags bring -pthread and others' do not; the precompiled
  # headers are used only by sources built as they were, so all take it.
  target_compile_options(${name}_tests PRIVATE -pthread ${STROVIA_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name}_tests REUSE_FROM strovia_test_pch)
  strovia_test_unity(${name}_tests)

  set_property(GLOBAL APPEND PROPERTY STROVIA_TEST_LAYERS ${layer})
  set_property(GLOBAL APPEND PROPERTY STROVIA_TEST_OBJECTS_${layer} ${name}_tests)
  set_property(GLOBAL APPEND PROPERTY STROVIA_TEST_DEPENDS_${layer} ${A_DEPENDS})

  # The tests are selected by the directory of the file that defines them.
  # Those that read ../shared/realworld run as an entry of their own,
  # <name>_realworld, which ctest reports as skipped when that directory is
  # missing, rather than hiding the skip inside a passing package.
  strovia_realworld_tests(realworld ${A_SOURCES})
  if(realworld)
    add_test(NAME ${name} COMMAND test_${layer} --strovia_tests_in=${CMAKE_CURRENT_SOURCE_DIR}
      --gtest_filter=-${realworld} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    strovia_realworld_test(${name}_realworld test_${layer} --strovia_tests_in=${CMAKE_CURRENT_SOURCE_DIR}
      --gtest_filter=${realworld})
  else()
    add_test(NAME ${name} COMMAND test_${layer} --strovia_tests_in=${CMAKE_CURRENT_SOURCE_DIR}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  strovia_test_home(${name})
  add_custom_target(${name}_test)
  add_dependencies(${name}_test test_${layer})

  # The executables are made once every package has declared its tests.
  get_property(scheduled GLOBAL PROPERTY STROVIA_TEST_EXECUTABLES_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY STROVIA_TEST_EXECUTABLES_SCHEDULED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL strovia_test_executables)
  endif()
endfunction()

# strovia_realworld_tests(<out> <source>...)
#   The GoogleTest filter ("Suite.Name:...") of the tests among the sources
#   that read the real agent transcripts: those whose body starts with
#   STROVIA_REQUIRE_REALWORLD() (core/base/realworld_testing.h); empty when
#   there are none.
function(strovia_realworld_tests out)
  set(names "")
  foreach(src IN LISTS ARGN)
    file(READ ${src} text)
    if(text MATCHES "STROVIA_REQUIRE_REALWORLD")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    endif()
    string(REGEX MATCHALL "TEST(_F)?\\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\\) *{[ \t\r\n]*STROVIA_REQUIRE_REALWORLD\\(\\)"
      found "${text}")
    foreach(test IN LISTS found)
      string(REGEX REPLACE "^TEST(_F)?\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\).*$" "\\2.\\3" test_name "${test}")
      list(APPEND names ${test_name})
    endforeach()
  endforeach()
  list(JOIN names ":" filter)
  set(${out} "${filter}" PARENT_SCOPE)
endfunction()

# strovia_realworld_test(<name> <command>...)
#   A ctest entry of tests that read ../shared/realworld: skipped, and
#   counted as such, when their skip message says that folder is missing.
function(strovia_realworld_test name)
  add_test(NAME ${name} COMMAND ${ARGN} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "real-world transcripts not found at")
  strovia_test_home(${name})
endfunction()

# strovia_e2e_entry(<entry> <dir> <filter> <shards> [REALWORLD])
#   The ctest entry e2e_<entry>: the end-to-end tests defined in <dir> that the
#   GoogleTest filter selects (empty: all of them), run by e2e_test from
#   tests/e2e. When <shards> (a list of "<entry>=<n>") names the entry, it is
#   n entries instead, e2e_<entry>_1 .. e2e_<entry>_n, each one GoogleTest
#   shard of those tests, so that ctest runs them side by side. REALWORLD:
#   tests that read ../shared/realworld, skipped where it is missing. Until
#   ctest has timed them once, the entries start before the packages': they
#   are the longest, and a long entry started last would end the run late.
function(strovia_e2e_entry entry dir filter shards)
  cmake_parse_arguments(A "REALWORLD" "" "" ${ARGN})
  set(count 1)
  foreach(pair IN LISTS shards)
    if(pair MATCHES "^${entry}=([0-9]+)$")
      set(count ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(command e2e_test --strovia_tests_in=${dir})
  if(NOT filter STREQUAL "")
    list(APPEND command --gtest_filter=${filter})
  endif()
  set(names)
  if(count GREATER 1)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(name e2e_${entry}_${number})
      add_test(NAME ${name} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${count}" "GTEST_SHARD_INDEX=${index}")
      list(APPEND names ${name})
    endforeach()
  else()
    add_test(NAME e2e_${entry} COMMAND ${command} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set(names e2e_${entry})
  endif()
  foreach(name IN LISTS names)
    strovia_test_home(${name})
    set_tests_properties(${name} PROPERTIES COST 1000)
    if(A_REALWORLD)
      set_tests_properties(${name} PROPERTIES
        SKIP_REGULAR_EXPRESSION "real-world transcripts not found at")
    endif()
  endforeach()
endfunction()

# strovia_test_home(<test> [<home>])
#   Runs the ctest entry with HOME in the build tree (default: test-home in
#   the build directory), so that nothing a test or a program it starts
#   writes into the home reaches the home of whoever runs the tests.
function(strovia_test_home test)
  set(home ${PROJECT_BINARY_DIR}/test-home)
  if(ARGC GREATER 1)
    set(home ${ARGV1})
  endif()
  file(MAKE_DIRECTORY ${home})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "HOME=${home}")
endfunction()

# strovia_test_unity(<target>)
#   Compiles the target's sources STROVIA_TEST_UNITY_BATCH at a time in one
#   translation unit. The sources of one target then share one file scope:
#   names at namespace scope, anonymous namespaces included, must differ
#   across the whole package, not only within today's batch (a new file moves
#   the others between batches; a build with a batch larger than any package
#   compiles each package as one unit and shows every clash). A source that
#   cannot share (one that defines a macro the others would see) sets
#   SKIP_UNITY_BUILD_INCLUSION on itself.
function(strovia_test_unity target)
  if(STROVIA_TEST_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${STROVIA_TEST_UNITY_BATCH})
  endif()
endfunction()

# The layer a test directory's tests are linked in: a change to a test relinks
# only its layer, and each layer links only the part of the tree below it.
function(strovia_test_layer out dir)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel MATCHES "^core/base(/|$)")
    set(layer base)
  elseif(rel MATCHES "^core/parsers(/|$)")
    set(layer parsers)
  elseif(rel MATCHES "^core/")
    set(layer core)
  elseif(rel MATCHES "^cli/")
    set(layer cli)
  else()
    set(layer support)
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# Makes the test executables, and all_tests, which builds them all (with
# what they run).
function(strovia_test_executables)
  get_property(layers GLOBAL PROPERTY STROVIA_TEST_LAYERS)
  list(REMOVE_DUPLICATES layers)
  add_custom_target(all_tests)
  foreach(layer IN LISTS layers)
    get_property(objects GLOBAL PROPERTY STROVIA_TEST_OBJECTS_${layer})
    get_property(depends GLOBAL PROPERTY STROVIA_TEST_DEPENDS_${layer})
    add_executable(test_${layer})
    set_target_properties(test_${layer} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    target_link_libraries(test_${layer} PRIVATE ${objects} strovia_testmain)
    if(depends)
      add_dependencies(test_${layer} ${depends})
    endif()
    add_dependencies(all_tests test_${layer})
  endforeach()
endfunction()
