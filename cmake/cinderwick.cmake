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
    target_include_directories(cw_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${CW_GENERATED_DIR})
    target_link_libraries(cw_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(cw_${name} INTERFACE)
    target_include_directories(cw_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${CW_GENERATED_DIR})
    target_link_libraries(cw_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# cw_tests(NAME [DEPS target...]): every .cpp in tests/NAME into one gtest binary cw_NAME_tests,
# each test registered with ctest.
function(cw_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(cw_${name}_tests ${sources})
  target_include_directories(cw_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cw_${name}_tests PRIVATE cw_${name} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(cw_${name}_tests PRIVATE CW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(cw_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
