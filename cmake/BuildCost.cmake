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
#                       tree cold, measured on one day: 9,371 s per file, 5,118 s in batches,
#                       3,436 s in batches that read the shared precompiled headers.
#   TD_UNITY_BATCH_SIZE the most files in one batch (default 8): larger batches save little more
#                       and make touching one file recompile more of its neighbours.
#   TD_PRECOMPILED_HEADERS  the common headers (cmake/pch/td_pch.h; test programs and their
#                       helpers: td_test_pch.h) precompiled twice for the whole tree, once for the
#                       libraries and programs and once for the tests, and read by every C++ target
#                       (default ON). One precompiled header per target would cost 160 to 280 MB of
#                       disk each (the test tree grew from 8 to 17 GB); two shared ones cost about
#                       half a gigabyte. g++ takes a precompiled header only where every macro it was
#                       made with is defined alike, so the two owners are made with the macros
#                       nearly every target has (fmt's FMT_SHARED, -pthread, and GoogleTest's
#                       GTEST_HAS_PTHREAD for the tests) and nothing else; a target that lacks one
#                       (no fmt, a sanitiser) gets none, since g++ would otherwise parse the whole
#                       header instead. Generated sources (embedded pages and texts) skip it: loading
#                       it costs about 2 s, more than they take to compile.
#   TD_LINKER           the linker g++ is told to use (-fuse-ld=); default lld when it is
#                       installed, else the system's. Empty: the system's.
include_guard(GLOBAL)

option(TD_PRECOMPILED_HEADERS "Precompile the common headers once for the libraries and once for the tests" ON)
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

# g++ takes the shared precompiled header only where _REENTRANT is defined as it was when the
# header was made: every C++ compile gets -pthread, which defines it (and nothing else at compile
# time), whether or not its target links a library that asks for it.
if(TD_PRECOMPILED_HEADERS)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-pthread>)
endif()

# ccache can cache a source compiled with a precompiled header only when it may ignore the
# header's __DATE__/__TIME__ and the macros it was built with (pch_defines, time_macros), and
# find it again after the header was made anew, newer than the compile that reads it
# (include_file_mtime, include_file_ctime).
if(TD_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(TD_ENV_PROGRAM env REQUIRED)
  set(td_sloppiness pch_defines,time_macros,include_file_mtime,include_file_ctime)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TD_ENV_PROGRAM} CCACHE_SLOPPINESS=${td_sloppiness} ${CMAKE_CXX_COMPILER_LAUNCHER})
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

# True when <target> links <wanted>, directly or through the libraries it links.
function(td_links_to target wanted out)
  set(${out} FALSE PARENT_SCOPE)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    get_target_property(type ${current} TYPE)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "LINK_LIBRARIES")
        continue()
      endif()
      get_target_property(links ${current} ${property})
      if(links)
        # $<LINK_ONLY:x> and the like name a target too.
        string(REGEX REPLACE "\\$<[A-Z_]+:([^>]*)>" "\\1" links "${links}")
        list(APPEND pending ${links})
      endif()
    endforeach()
  endwhile()
endfunction()

# The two owners of the shared precompiled headers. Each compiles one empty source; its only use
# is the header every other target reads.
function(td_precompiled_header_owners)
  pkg_check_modules(TD_PCH_GUI QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  set(gui "")
  if(TD_PCH_GUI_FOUND)
    set(gui PkgConfig::TD_PCH_GUI)
  endif()
  add_library(td_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch_owner.cpp)
  target_link_libraries(td_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads ${gui})
  target_precompile_headers(td_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_pch.h)
  if(TARGET GTest::gtest)
    add_library(td_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch_owner.cpp)
    target_link_libraries(td_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers Threads::Threads
      GTest::gtest GTest::gmock ${gui})
    target_precompile_headers(td_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/td_test_pch.h)
  endif()
endfunction()

# Gives every C++ library and program the shared precompiled header and its unity batches. A
# test program or helper (it links GoogleTest) reads the test header.
function(td_apply_build_cost)
  if(NOT TD_PRECOMPILED_HEADERS AND NOT TD_UNITY_BUILD)
    return()
  endif()
  td_collect_targets(${PROJECT_SOURCE_DIR} targets)
  if(TD_PRECOMPILED_HEADERS)
    td_precompiled_header_owners()
  endif()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    set(generated ${sources})
    list(FILTER generated INCLUDE REGEX "/generated/")
    list(FILTER sources EXCLUDE REGEX "/generated/")
    list(LENGTH sources count)
    if(count EQUAL 0)
      continue()
    endif()
    if(TD_UNITY_BUILD AND count GREATER 1)
      list(APPEND unity_targets ${target})
    endif()
    if(TD_PRECOMPILED_HEADERS)
      td_reuse_precompiled_header(${target} "${generated}")
    endif()
  endforeach()
  if(unity_targets)
    td_unity_batches(${unity_targets})
  endif()
endfunction()

function(td_reuse_precompiled_header target generated)
  get_target_property(own ${target} PRECOMPILE_HEADERS)
  get_target_property(options ${target} COMPILE_OPTIONS)
  td_links_to(${target} fmt::fmt with_fmt)
  if(own OR NOT with_fmt OR options MATCHES "-fsanitize")
    return()
  endif()
  td_links_to(${target} GTest::gtest with_gtest)
  if(with_gtest AND TARGET td_test_pch)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM td_test_pch)
  else()
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM td_pch)
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source ${generated})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endforeach()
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

