#pragma once

// Put ahead of every test source by the build (cw_tests in cmake/cinderwick.cmake): `CW_SOURCE_DIR`, the
// checkout the test program was built from, whose files are its fixtures. The path is compiled into one
// generated source of each test program, not into every test object, so the objects are the same in
// every clone of a commit and the compiler cache serves them all.

extern "C" const char cw_test_source_dir[];
#define CW_SOURCE_DIR cw_test_source_dir
