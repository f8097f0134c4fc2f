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

# CW_TEST_FLAGS: compile options for the test programs' own sources only, after the build's flags; the
# libraries under test keep the build's. The dev preset gives "-O0": nearly all of what a test source
# costs is code generation (gtest's cases, the coroutines and codecs it instantiates), which -O0 does in
# a third of the time, and the sanitizers check unoptimised code as closely.
set(CW_TEST_FLAGS "" CACHE STRING "Compile options of the test programs' own sources")

# cw_test_program(TARGET): how every test program is built. It compiles as a unity build (cw_unity)
# with CW_TEST_FLAGS, and links as a position-dependent executable: ctest starts a program once a test
# case, nearly a thousand times a run, and a sanitized test program started as a position-independent
# one spends about half as much CPU again (a quarter of a second) before its first test.
function(cw_test_program target)
  cw_unity(${target})
  separate_arguments(flags UNIX_COMMAND "${CW_TEST_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# cw_tests(NAME [DEPS target...]): every .cpp in tests/NAME into one gtest binary cw_NAME_tests,
# each test registered with ctest.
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
  target_compile_options(cw_${name}_tests PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/support/source_dir.h)
  gtest_discover_tests(cw_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
