# The seven build constants the program exports at start. The generated source is rewritten only
# when the commit or the dirty state changes, so a rebuild without source changes recompiles nothing.
# The packaging revision this build claims when the installed package cannot tell it.
set(TD_BUILD_REVISION 62)
set(TD_BUILD_INFO_CPP ${PROJECT_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(td_build_info_gen
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DOUTPUT=${TD_BUILD_INFO_CPP}
    -DVERSION=${PROJECT_VERSION}
    -DREVISION=${TD_BUILD_REVISION}
    -P ${PROJECT_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${TD_BUILD_INFO_CPP}
  COMMENT "Checking build constants")
