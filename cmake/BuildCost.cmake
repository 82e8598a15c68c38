# What a build costs: unity batches, precompiled headers and the linker, for every target of the
# project. Included before the first target is declared; td_apply_build_cost() runs once every
# folder has declared its targets (the end of the top-level CMakeLists.txt), so a library or test
# program added later gets the same settings without a line of its own.
#
#   TD_UNITY_BUILD      each target's sources compile in batches of up to TD_UNITY_BATCH_SIZE
#                       files, one compiler run per batch (default ON), so the heavy
#                       headers (Asio, Beast, GoogleTest, GTK) are parsed once per batch instead of
#                       once per file. cmake/unity_groups.py fills the batches at configure time with
#                       files that declare no name in common (helpers of the same name in unnamed
#                       namespaces, constants, types, macros), so that adding a file or a helper
#                       never needs a list of its own. A file it misjudges goes in td_unity_alone
#                       below with its reason. A helper added to a file that clashes with one of its
#                       batch shows as a redefinition naming both files until CMake runs again
#                       (`cmake build-tests`, or rename the helper).
#                       Measured cold (CCACHE_DISABLE=1, -j8, user+sys of /usr/bin/time) on
#                       test_control, test_base and test_proxy with what they link: 3,860 s per
#                       file, 1,589 s in batches of 8 (-59 %). Touching one test file of
#                       test_control and relinking on two cores: 11 s of CPU, 19 s wall per file;
#                       36 s and 36 s in batches (its batch of 7 recompiles). Touching
#                       src/base/slot.h: 3,033 s per file, 1,362 s in batches. The whole test
#                       tree cold on all cores: 13,863 s per file, 8,365 s in batches.
#   TD_UNITY_BATCH_SIZE the most files in one batch (default 8): larger batches save little more
#                       and make touching one file recompile more of its neighbours.
#   TD_PRECOMPILED_HEADERS  cmake/pch/td_pch.h (tests: td_test_pch.h) precompiled once per target
#                       that compiles more than one source (default OFF). It takes a quarter off
#                       each source's compile time, but each target's precompiled header is 160 to
#                       280 MB: the test tree grows from about 8 to 17 GB, more than a CI machine
#                       can spare beside the workspace tests' own disk check.
#   TD_LINKER           the linker g++ is told to use (-fuse-ld=); default lld when it is
#                       installed, else the system's. Empty: the system's.
include_guard(GLOBAL)

option(TD_PRECOMPILED_HEADERS "Precompile the common headers of each target (about 10 GB more disk)" OFF)
option(TD_UNITY_BUILD "Compile each target's sources in batches, one compiler run per batch" ON)
set(TD_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")

# Sources that cannot share a compiler run with their neighbours, by file name (a file keeps its
# reason when it moves to another folder). One line each: the name, then why.
set(td_unity_alone
  claude_signin_test.cpp   # claude_panel.h and claude_auth_live.h both declare uia_authorize_on_hwnd; its braced call is ambiguous with both
)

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
  if(NOT TD_PRECOMPILED_HEADERS AND NOT TD_UNITY_BUILD)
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
    if(TD_UNITY_BUILD)
      list(APPEND unity_targets ${target})
    endif()
    if(NOT TD_PRECOMPILED_HEADERS)
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links MATCHES "GTest::")
      target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_test_pch.h)
    else()
      target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_pch.h)
    endif()
  endforeach()
  if(unity_targets)
    td_unity_batches(${unity_targets})
  endif()
endfunction()

# Puts the targets' own sources into batches (cmake/unity_groups.py chooses them so that no two
# files of a batch declare the same name). Generated sources and those of td_unity_alone are
# compiled alone: the embedded pages are large and change with every page build, the embedded
# texts are tiny. A source shared by two targets of one folder is left alone too, since its batch
# is a property of the file.
function(td_unity_batches)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(listing "")
  set(seen "")
  set(shared "")
  foreach(target ${ARGN})
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR source MATCHES "/generated/")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
      cmake_path(GET source FILENAME name)
      if(name IN_LIST td_unity_alone)
        continue()
      endif()
      if("${source_dir}|${source}" IN_LIST seen)
        list(APPEND shared "${source_dir}|${source}")
      endif()
      list(APPEND seen "${source_dir}|${source}")
      string(APPEND listing "${target}\t${source}\n")
    endforeach()
  endforeach()
  set(dir ${PROJECT_BINARY_DIR}/unity-batches)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py)
  file(WRITE ${dir}/sources.txt "${listing}")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py
      ${TD_UNITY_BATCH_SIZE} ${dir}/sources.txt ${dir}/batches.txt
      ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed (${status}); -DTD_UNITY_BUILD=OFF builds without batches")
  endif()
  file(STRINGS ${dir}/batches.txt lines)
  foreach(line ${lines})
    string(REPLACE "\t" ";" fields "${line}")
    list(GET fields 0 target)
    list(GET fields 1 source)
    list(GET fields 2 batch)
    get_target_property(source_dir ${target} SOURCE_DIR)
    if("${source_dir}|${source}" IN_LIST shared)
      continue()
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP batch${batch})
    list(APPEND batched ${target})
  endforeach()
  list(REMOVE_DUPLICATES batched)
  set_target_properties(${batched} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its sources, so g++ takes their unnamed-namespace types for a header's and
  # warns of each use of one in a member or a coroutine frame; compiled on their own they are not.
  foreach(target ${batched})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endforeach()
endfunction()

