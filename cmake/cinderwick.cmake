# cw_module(NAME [DEPS target...] [EXCLUDE file...])
# One static library per module: every .cpp below src/NAME (but EXCLUDE'd files, e.g. a main.cpp),
# target cw_NAME, include root src/ so headers are reached as "NAME/thing.h" (and the generated headers of
# the build tree the same way).
function(cw_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(cw_${name} STATIC ${sources})
    cw_unity(cw_${name})
    target_include_directories(cw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CW_GENERATED_DIR})
    target_link_libraries(cw_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(cw_${name} INTERFACE)
    target_include_directories(cw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CW_GENERATED_DIR})
    target_link_libraries(cw_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# cw_precompile(TARGET header...): compiles TARGET's sources with these headers precompiled, for the
# targets whose every source parses the same heavy headers (Asio's coroutines, the record templates,
# gtest). A header is named as it is included: <boost/asio/awaitable.hpp>, or json/record.h for
# "json/record.h". g++ only (the fuzz preset's clang compiles few sources); CW_PRECOMPILE_HEADERS=OFF
# compiles everything from the text alone, which shows a source that lacks an include.
option(CW_PRECOMPILE_HEADERS "Precompile the common headers of the heaviest targets (g++)" ON)
set(CW_PRECOMPILING OFF)
if(CW_PRECOMPILE_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(CW_PRECOMPILING ON)
endif()

# What the heavy targets precompile: Asio's coroutine machinery, and the record templates with the core
# model built on them.
set(CW_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>)
set(CW_PCH_RECORDS <fmt/format.h> json/record.h core/rule.h core/bucket.h)

function(cw_precompile target)
  if(NOT CW_PRECOMPILING OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(headers)
  foreach(header IN LISTS ARGN)
    if(header MATCHES "^<")
      list(APPEND headers ${header})
    else()
      list(APPEND headers "\"${header}\"")
    endif()
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  # Through ccache, g++ must name the precompiled header it used in its preprocessed output.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    target_compile_options(${target} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# Libraries and test programs compile as unity builds: each batch of CW_UNITY_BATCH sources is one
# translation unit, so Asio, the record templates (and gtest) are parsed and instantiated once a batch
# instead of once a file, which is most of what a source costs to compile. A batch is rebuilt when one of
# its files changes. CW_UNITY=OFF compiles each file on its own, which shows a file that lacks an include
# or a name that clashes with a neighbour's.
option(CW_UNITY "Compile libraries and test programs in batches of sources (unity builds)" ON)
set(CW_UNITY_BATCH 8 CACHE STRING "Sources per translation unit of a unity build")

# cw_unity(TARGET): compiles TARGET as a unity build when CW_UNITY is on. In a batch every source is a
# file included by the batch, so g++ takes a type from a source's anonymous namespace, held in a coroutine
# frame, for a header's type that leaks into other translation units (-Wsubobject-linkage); no source here
# is a header, so that warning is off for the batches. CW_UNITY=OFF still reports a header that does it.
function(cw_unity target)
  if(NOT CW_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CW_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# cw_test_program(TARGET): how every test program is built. It compiles as a unity build (cw_unity), and
# links as a position-dependent executable: ctest starts a program once a test
# case, nearly a thousand times a run, and a sanitized test program started as a position-independent
# one spends about half as much CPU again (a quarter of a second) before its first test.
function(cw_test_program target)
  cw_unity(${target})
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# cw_tests(NAME [DEPS target...]): every .cpp in tests/NAME into one gtest binary cw_NAME_tests,
# each test registered with ctest. gtest is precompiled for every test program, which is a unity build.
#
# The checkout's path (CW_SOURCE_DIR, where the tests find their fixtures) is compiled into one
# generated source of the program and declared to the others by tests/support/source_dir.h, put ahead
# of each source: no other compile command holds the path, so a second clone of the same commit gets
# every other test object from the compiler cache.
function(cw_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  set(source_dir ${CMAKE_CURRENT_BINARY_DIR}/cw_${name}_source_dir.cpp)
  file(CONFIGURE OUTPUT ${source_dir}
       CONTENT "extern \"C\" const char cw_test_source_dir[] = \"@PROJECT_SOURCE_DIR@\";\n" @ONLY)
  add_executable(cw_${name}_tests ${sources} ${source_dir})
  cw_test_program(cw_${name}_tests)
  # The one object that holds the checkout's path stays out of the batches.
  set_source_files_properties(${source_dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(cw_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cw_${name}_tests PRIVATE cw_${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CW_PRECOMPILING)
    cw_precompile(cw_${name}_tests support/source_dir.h <gtest/gtest.h>)
  else()
    target_compile_options(cw_${name}_tests PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/source_dir.h)
  endif()
  gtest_discover_tests(cw_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
