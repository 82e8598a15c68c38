# One static library per module folder. Sources are globbed so that each module's owners can
# add files without touching shared build files.
function(tessaren_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(td_${name} STATIC ${srcs})
  target_include_directories(td_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(td_${name} PUBLIC ${M_DEPS})
endfunction()

# One static library of a module's folder of its own: FOLDER's *.cpp (not those of its subfolders;
# "" for the module's own folder), linking DEPS, for a module whose folders build one library each.
function(tessaren_folder_library name)
  cmake_parse_arguments(L "" "FOLDER" "DEPS" ${ARGN})
  if(L_FOLDER)
    set(L_FOLDER "${L_FOLDER}/")
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${L_FOLDER}*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# One GoogleTest executable per module test folder: tests/<module>/*.cpp -> test_<module>.
# LOCKS names the resource locks every test of the program holds. They cannot go in PROPERTIES:
# gtest_discover_tests writes each property's value as separate words, so a second lock became a
# property of its own and shifted every property after it (the root helper's tests held only the
# first of their two locks, and lost their time-out).
# LAUNCHER is a command each discovered test (and its discovery) runs under, such as
# tests/support/own-loopback.sh; CMake of this version knows no test launcher but the cross-compiling
# emulator, which gtest_discover_tests and add_test(COMMAND test_<name>) both prepend. An entry that
# must run without it names the program by $<TARGET_FILE:test_<name>>.
function(tessaren_tests name)
  cmake_parse_arguments(T "" "FILTER" "DEPS;PROPERTIES;LOCKS;LAUNCHER" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  # Every test program runs behind the spawn guard (tests/support/spawn_guard.h).
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main td_spawn_guard_gtest)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_LAUNCHER)
    set_target_properties(test_${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  endif()
  if(T_FILTER)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 TEST_FILTER ${T_FILTER} PROPERTIES ${T_PROPERTIES})
  else()
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  endif()
  if(T_LOCKS)
    # Read by ctest after the discovered tests, whose names the discovery leaves in test_<name>_TESTS.
    list(JOIN T_LOCKS ";" locks)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_locks.cmake)
    file(WRITE ${script} "if(test_${name}_TESTS)\n  set_tests_properties(\${test_${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${locks}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
  # Once the folder is read, its named entries that boot or drive the workspace machine get their label.
  get_property(deferred DIRECTORY PROPERTY td_real_machine_labels_deferred)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY td_real_machine_labels_deferred TRUE)
    cmake_language(DEFER CALL td_label_real_machine_tests)
  endif()
endfunction()

# Every entry that boots or drives the workspace machine through the root helper (its name says
# so, or it builds or needs the cached test image) carries the real_machine label, so that a run
# leaving those out with `-LE real_machine` really leaves them all out.
function(td_label_real_machine_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} FIXTURES_REQUIRED needs)
    get_test_property(${test} LABELS labels)
    if((test MATCHES "_real_machine$|_real_helper$|^workspace_image|^workspace_machine_cleanup$" OR needs MATCHES "workspace_image")
       AND NOT labels MATCHES "real_machine")
      set_property(TEST ${test} APPEND PROPERTY LABELS real_machine)
    endif()
  endforeach()
endfunction()
