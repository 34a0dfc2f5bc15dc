# Helpers that give every target of ours the same flags.

set(QS_WARNINGS -Wall -Wextra -Werror)
# GCC 12 with optimisation pairs Asio's coroutine-frame operator delete with
# the global operator new when it inlines a frame's destruction, and reports
# a mismatch that is not there (the frame's own new and delete are used at
# run time; AddressSanitizer's allocation checks in the tests would see a
# real one). Unoptimised builds keep the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  list(APPEND QS_WARNINGS -Wno-mismatched-new-delete)
  # Its flow-based warnings give false positives once inlining crosses the
  # standard library (string concatenation, optional and variant members;
  # inlined string insertion is reported as overlapping copies that cannot
  # happen); they stay warnings there, and the unoptimised builds keep them
  # as errors.
  list(APPEND QS_WARNINGS -Wno-error=array-bounds -Wno-error=maybe-uninitialized
       -Wno-error=restrict)
endif()
set(QS_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

if(QS_SANITIZE)
  add_compile_options(${QS_SANITIZER_FLAGS})
  add_link_options(${QS_SANITIZER_FLAGS})
endif()

# Unity builds: each target's sources are compiled eight at a time as one
# translation unit. Our sources are heavy on coroutines and Asio templates,
# whose instantiation and code generation dominate compile time and are
# repeated in every file that uses them; batching them cuts a build's
# compiler time by about half (what a 2-core CI machine waits for). GCC's
# -Wsubobject-linkage takes the included sources for headers, so it is off
# there.
if(QS_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QS_WARNINGS -Wno-subobject-linkage)
endif()

# qs_unity_alone(<sources...>): sources compiled on their own in a unity
# build, because names in their anonymous namespace clash with another
# source's of the same target. Call it where the target is made.
function(qs_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# qs_target_defaults(<target>): warnings as errors on our own code.
function(qs_target_defaults target)
  target_compile_options(${target} PRIVATE ${QS_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(QS_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# qs_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# With QS_SHARED_LIBS the libraries are shared objects: the test builds link
# a few hundred programs, and with every library copied into each of them a
# sanitized build took more than 20 GB of disk and most of its time linking.
function(qs_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(QS_SHARED_LIBS)
    add_library(${name} SHARED ${A_SOURCES})
  else()
    add_library(${name} STATIC ${A_SOURCES})
  endif()
  qs_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# qs_executable(<name> SOURCES ... [DEPS ...])
function(qs_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qs_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# qs_test_pch_target(): the object library whose precompiled header every
# test program reuses. Its only compile definitions are
# QS_TEST_PCH_DEFINITIONS, which every test program gets as well, so that a
# program's definitions are always a superset of the header's (clang refuses a
# header built with a definition the program lacks). Every test program and
# the header are compiled with -pthread: some programs get it from a
# library's flags, and GCC refuses a header built without the _REENTRANT that
# -pthread defines.
set(QS_TEST_PCH_DEFINITIONS BOOST_ASIO_NO_DEPRECATED)
function(qs_test_pch_target)
  if(TARGET qs_test_pch)
    return()
  endif()
  set(src ${CMAKE_BINARY_DIR}/qs_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The shared test header is compiled from this file's target.\n")
  endif()
  add_library(qs_test_pch OBJECT ${src})
  qs_target_defaults(qs_test_pch)
  target_compile_options(qs_test_pch PRIVATE -pthread)
  target_link_libraries(qs_test_pch PRIVATE GTest::gtest GTest::gmock)
  # Asio and nlohmann/json are parsed by about half the test programs' units
  # (a second or more each); the definitions Asio is parsed with are those
  # every program gets from qs_test().
  target_compile_definitions(qs_test_pch PRIVATE ${QS_TEST_PCH_DEFINITIONS})
  target_precompile_headers(qs_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
    <string> <vector> <map> <memory> <optional> <functional>
    <boost/asio.hpp> <nlohmann/json.hpp>)
endfunction()

# qs_test(<name> SOURCES ... [DEPS ...] [PROGRAMS MACRO=target ...]
#         [PROPERTIES ...]): a GoogleTest program whose tests are registered
# one by one with CTest. Each PROGRAMS entry builds `target` first and names
# its path in the preprocessor macro MACRO, for tests that run it as a
# process.
function(qs_test name)
  if(NOT QS_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PROGRAMS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qs_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The processes a test starts end with it when it crashes.
  if(NOT TARGET qs_test_children)
    add_library(qs_test_children OBJECT ${PROJECT_SOURCE_DIR}/tests/support/children_end_with_test.cpp)
    qs_target_defaults(qs_test_children)
  endif()
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:qs_test_children>)
  # GoogleTest and GoogleMock are parsed once for the whole build: every test
  # program reuses one precompiled header (about 130 MB each, so one per
  # program filled small CI disks and cost a minute of compiling per program).
  qs_test_pch_target()
  target_compile_options(${name} PRIVATE -pthread)
  target_compile_definitions(${name} PRIVATE ${QS_TEST_PCH_DEFINITIONS})
  target_precompile_headers(${name} REUSE_FROM qs_test_pch)
  foreach(program IN LISTS A_PROGRAMS)
    string(REPLACE "=" ";" pair "${program}")
    list(GET pair 0 macro)
    list(GET pair 1 target)
    add_dependencies(${name} ${target})
    target_compile_definitions(${name} PRIVATE "${macro}=\"$<TARGET_FILE:${target}>\"")
  endforeach()
  if(A_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${A_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# qs_fuzz(<name> SOURCES ... [DEPS ...] [CORPUS <dir>]): a libFuzzer target,
# built only with QS_FUZZ; CTest runs it over its seed corpus, then lets it
# mutate that corpus for QS_FUZZ_SECONDS.
function(qs_fuzz name)
  if(NOT QS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  qs_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_CORPUS)
    add_test(NAME fuzz.${name}
      COMMAND ${name} -runs=0 ${A_CORPUS})
    # New inputs go to a scratch folder in the build tree (libFuzzer writes
    # to the first corpus folder), never into the checked-in seeds.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME fuzz.${name}.short
      COMMAND ${name} -max_total_time=${QS_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 ${scratch} ${A_CORPUS})
    set_tests_properties(fuzz.${name}.short PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()

# qs_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program.
function(qs_bench name)
  if(NOT QS_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  qs_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
endfunction()

# qs_add_subfolders(): add_subdirectory() for every sub-folder of the current
# folder that has a CMakeLists.txt, in name order.
function(qs_add_subfolders)
  file(GLOB subdirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT subdirs)
  foreach(d IN LISTS subdirs)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
