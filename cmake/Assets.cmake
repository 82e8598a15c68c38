# The embedded page table: a small host tool compresses a page build folder into a blob and a
# generated source (see tools/asset-gen). Included by the modules and tests that embed pages.
include_guard(GLOBAL)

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

# td_embed_text(<target> FILE <file> FUNCTION <qualified name>)
# Adds to <target> a source defining `std::string_view <name>()` with the file's text.
function(td_embed_text target)
  cmake_parse_arguments(A "" "FILE;FUNCTION" "" ${ARGN})
  string(MAKE_C_IDENTIFIER "${A_FUNCTION}" id)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/${id}.cpp)
  add_custom_command(
    OUTPUT ${out_cpp}
    COMMAND td_asset_gen text ${A_FILE} ${out_cpp} ${A_FUNCTION}
    DEPENDS td_asset_gen ${A_FILE}
    COMMENT "Embedding ${A_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_cpp})
  set_source_files_properties(${out_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
