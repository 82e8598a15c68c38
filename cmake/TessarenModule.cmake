# One static library per module folder. Sources are globbed so that each module's owners can
# add files without touching shared build files.
function(tessaren_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(td_${name} STATIC ${srcs})
  target_include_directories(td_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(td_${name} PUBLIC ${M_DEPS})
endfunction()

# One GoogleTest executable per module test folder: tests/<module>/*.cpp -> test_<module>.
function(tessaren_tests name)
  cmake_parse_arguments(T "" "FILTER" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_FILTER)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_FILTER ${T_FILTER} PROPERTIES ${T_PROPERTIES})
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
