# The embedded page table: a small host tool compresses a page build folder into a blob and a
# generated source (see tools/asset-gen). Included by the modules and tests that embed pages.
include_guard(GLOBAL)

# GLOBAL: the first folder to include this file may not be the one that links Brotli.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)

if(NOT TARGET td_asset_gen)
  add_executable(td_asset_gen ${PROJECT_SOURCE_DIR}/tools/asset-gen/asset_gen.cpp)
  target_link_libraries(td_asset_gen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
endif()

# td_embed_assets(<target> DIR <folder> FUNCTION <qualified name> [AFTER <files or targets>])
# Adds to <target> a source defining `const td::shell::AssetTable& <name>()` with every file of
# <folder> (which may be missing: the table is then empty). The table is regenerated whenever a
# file of the folder changes, appears or disappears (the glob is re-checked at build time).
function(td_embed_assets target)
  cmake_parse_arguments(A "" "DIR;FUNCTION" "AFTER" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_FUNCTION}" id)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/${id}.cpp)
  set(out_blob ${CMAKE_CURRENT_BINARY_DIR}/generated/${id}.blob)
  # A folder written by another build step is followed through that step's output (its file
  # names change with every build); otherwise through its files.
  set(inputs ${A_AFTER})
  if(NOT A_AFTER)
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${A_DIR}/*)
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_blob}
    COMMAND td_asset_gen assets ${A_DIR} ${out_cpp} ${out_blob} ${A_FUNCTION}
    DEPENDS td_asset_gen ${inputs}
    COMMENT "Embedding pages from ${A_DIR}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  set_source_files_properties(${out_cpp} PROPERTIES OBJECT_DEPENDS ${out_blob} SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# td_embed_text(<target> FILE <file> FUNCTION <qualified name> [HEADER <path>] [PRELUDE <file>])
# Adds to <target> a source defining `std::string_view <name>()` with the file's text, and
# declares the function in a generated header that callers include instead of declaring it
# themselves: by default one header per folder of embedded files, named after the folder
# ("ai/census/scripts.h" for src/ai/census/scripts/*); HEADER names another (required for a file
# outside src/). The headers live under the build tree's generated/include, which <target> puts on
# its users' include path; each is rewritten only when its declarations change.
# PRELUDE names a file (under src/ when the path is relative) whose text goes in front of the
# file's: a workspace script reaches python3 as one text with no module path, so the helpers it
# shares with other scripts ride inside it. The two are joined when either changes, and the file
# itself stays the plain script.
function(td_embed_text target)
  cmake_parse_arguments(A "" "FILE;FUNCTION;HEADER;PRELUDE" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_FUNCTION}" id)
  set(header "${A_HEADER}")
  if(NOT header)
    cmake_path(GET A_FILE PARENT_PATH folder)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${folder})
    if(folder MATCHES "^\\.\\./" OR folder STREQUAL "")
      message(FATAL_ERROR "td_embed_text: ${A_FILE} is outside src/; name its header with HEADER")
    endif()
    set(header "${folder}.h")
  endif()
  cmake_path(GET A_FILE FILENAME file_name)
  set(text_file ${A_FILE})
  set(listed_as "${file_name}")
  if(A_PRELUDE)
    cmake_path(ABSOLUTE_PATH A_PRELUDE BASE_DIRECTORY ${PROJECT_SOURCE_DIR}/src NORMALIZE OUTPUT_VARIABLE prelude)
    # Under the function's own folder, with the file's name, which the generated source names.
    set(text_file ${CMAKE_CURRENT_BINARY_DIR}/generated/${id}/${file_name})
    add_custom_command(
      OUTPUT ${text_file}
      COMMAND ${CMAKE_COMMAND} -DFIRST=${prelude} -DSECOND=${A_FILE} -DOUT=${text_file}
              -P ${PROJECT_SOURCE_DIR}/cmake/JoinText.cmake
      DEPENDS ${prelude} ${A_FILE} ${PROJECT_SOURCE_DIR}/cmake/JoinText.cmake
      COMMENT "Putting ${A_PRELUDE} in front of ${A_FILE}"
      VERBATIM)
    cmake_path(GET prelude FILENAME prelude_name)
    set(listed_as "${file_name} after ${prelude_name}")
  endif()
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/${id}.cpp)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND td_asset_gen text ${text_file} ${out_cpp} ${A_FUNCTION} ${header}
    DEPENDS td_asset_gen ${text_file}
    COMMENT "Embedding ${A_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  set_source_files_properties(${out_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/generated/include)

  # The declaration joins its header's list; the header is written once, after every folder of
  # the project has added to it.
  string(REGEX REPLACE "::[^:]*$" "" namespace "${A_FUNCTION}")
  string(REGEX REPLACE "^.*::" "" name "${A_FUNCTION}")
  if(namespace STREQUAL A_FUNCTION)
    message(FATAL_ERROR "td_embed_text: ${A_FUNCTION} names no namespace")
  endif()
  string(MAKE_C_IDENTIFIER "${header}" header_id)
  get_property(known GLOBAL PROPERTY TD_EMBED_HEADERS)
  if(NOT header IN_LIST known)
    set_property(GLOBAL APPEND PROPERTY TD_EMBED_HEADERS "${header}")
    # A deferred call reads its arguments' variables when it runs: the name goes in as text.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL td_write_embed_header [[${header}]])")
  endif()
  set_property(GLOBAL APPEND PROPERTY TD_EMBED_DECLS_${header_id} "${namespace}|${name}|${listed_as}")
endfunction()

# Writes one generated header: its declarations grouped by namespace, in name order.
function(td_write_embed_header header)
  string(MAKE_C_IDENTIFIER "${header}" header_id)
  get_property(decls GLOBAL PROPERTY TD_EMBED_DECLS_${header_id})
  list(REMOVE_DUPLICATES decls)
  list(SORT decls)
  set(text "// Generated by td_embed_text (cmake/Assets.cmake); do not edit.\n")
  string(APPEND text "// The embedded texts of ${header}: each function returns the whole text of its file.\n")
  string(APPEND text "#pragma once\n\n#include <string_view>\n")
  set(open "")
  foreach(decl IN LISTS decls)
    string(REPLACE "|" ";" parts "${decl}")
    list(GET parts 0 namespace)
    list(GET parts 1 name)
    list(GET parts 2 file_name)
    if(NOT namespace STREQUAL open)
      if(NOT open STREQUAL "")
        string(APPEND text "}  // namespace ${open}\n")
      endif()
      string(APPEND text "\nnamespace ${namespace} {\n")
      set(open "${namespace}")
    endif()
    string(APPEND text "std::string_view ${name}();  // ${file_name}\n")
  endforeach()
  if(NOT open STREQUAL "")
    string(APPEND text "}  // namespace ${open}\n")
  endif()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/generated/include/${header} CONTENT "${text}")
endfunction()
