# What a build costs: precompiled headers and the linker, for every target of the project.
# Included before the first target is declared; td_apply_build_cost() runs once every folder has
# declared its targets (the end of the top-level CMakeLists.txt), so a library or test program
# added later gets the same settings without a line of its own.
#
#   TD_PRECOMPILED_HEADERS  cmake/pch/td_pch.h (tests: td_test_pch.h) precompiled once per target
#                       that compiles more than one source (default OFF). It takes a quarter off
#                       each source's compile time, but each target's precompiled header is 160 to
#                       280 MB: the test tree grows from about 8 to 17 GB, more than a CI machine
#                       can spare beside the workspace tests' own disk check.
#   TD_LINKER           the linker g++ is told to use (-fuse-ld=); default lld when it is
#                       installed, else the system's. Empty: the system's.
include_guard(GLOBAL)

option(TD_PRECOMPILED_HEADERS "Precompile the common headers of each target (about 10 GB more disk)" OFF)

# lld links the test programs (large, with line tables) in a fraction of the default linker's time.
if(NOT DEFINED TD_LINKER)
  find_program(TD_LLD_PROGRAM ld.lld)
  if(TD_LLD_PROGRAM)
    set(td_default_linker lld)
  else()
    set(td_default_linker "")
  endif()
  set(TD_LINKER "${td_default_linker}" CACHE STRING "Linker for g++ -fuse-ld= (lld, gold, bfd; empty: the system's)")
endif()
if(TD_LINKER)
  add_link_options(-fuse-ld=${TD_LINKER})
endif()

# ccache can cache a source compiled with a precompiled header only when it may ignore the
# header's __DATE__/__TIME__ and the macros it was built with (pch_defines, time_macros).
if(TD_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(TD_ENV_PROGRAM env REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TD_ENV_PROGRAM} CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# Every buildsystem target declared in <dir> and below it.
function(td_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    td_collect_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives every C++ library and program its precompiled header. A target that names its own keeps
# it; one with a single source of its own gets none (the header would be compiled for one use); a
# test program (it links GoogleTest) gets the test header.
function(td_apply_build_cost)
  if(NOT TD_PRECOMPILED_HEADERS)
    return()
  endif()
  td_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    if(own)
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(FILTER sources EXCLUDE REGEX "/generated/")
    list(LENGTH sources count)
    if(count LESS 2)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_test_pch.h)
    else()
      target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_pch.h)
    endif()
  endforeach()
endfunction()
