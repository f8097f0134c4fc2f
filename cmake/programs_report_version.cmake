# cmake -DVERSION=x.y.z -DPROGRAMS="path;path;..." -P programs_report_version.cmake
# Each program's `--version` must print "<its file name> <VERSION>" and nothing else: the version every
# program reports is the one project() sets.
foreach(program IN LISTS PROGRAMS)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${program} --version RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n" OR NOT err STREQUAL "")
    message(SEND_ERROR "${name} --version: status ${status}, stdout \"${out}\", stderr \"${err}\"; "
                       "expected \"${name} ${VERSION}\\n\"")
  endif()
endforeach()
