# Compiles through ccache when CW_COMPILER_CACHE is on (the presets set it) and ccache is installed;
# without ccache the compiler runs as it is. A launcher given on the command line is kept.
#
# Every clone on the machine shares one cache: ccache rewrites the paths below the clones' parent
# directory relative to the build directory and leaves the build directory itself out of the hash, so
# a second clone of the same commit in another directory finds what the first one compiled: the
# sloppiness ignores the new times a fresh clone gives every header.
option(CW_COMPILER_CACHE "Compile through ccache when it is installed" ON)

if(CW_COMPILER_CACHE)
  find_program(CW_CCACHE_PROGRAM ccache)
  if(CW_CCACHE_PROGRAM)
    get_filename_component(cw_clones_dir "${PROJECT_SOURCE_DIR}" DIRECTORY)
    find_program(CW_ENV_PROGRAM env)
    if(CW_ENV_PROGRAM)
      set(cw_env ${CW_ENV_PROGRAM})
    else()
      set(cw_env ${CMAKE_COMMAND} -E env)
    endif()
    set(cw_launcher ${cw_env} CCACHE_BASEDIR=${cw_clones_dir} CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime ${CW_CCACHE_PROGRAM})
    get_property(cw_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
    foreach(lang IN LISTS cw_languages)
      if(NOT CMAKE_${lang}_COMPILER_LAUNCHER)
        set(CMAKE_${lang}_COMPILER_LAUNCHER ${cw_launcher})
      endif()
    endforeach()
    set(CW_CCACHE_LAUNCHED ON)
  else()
    message(STATUS "ccache not found: compiling without a cache")
  endif()
endif()
