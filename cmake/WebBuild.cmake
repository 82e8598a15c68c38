# The pages (web/) are built with npm into web/build/, which the asset table embeds. The target
# td_web_build reruns `npm run build` when anything under web/src or web/static, or one of the
# build's configuration files, changed; its stamp file marks the last good build.
#
# This file is also the build step itself, run in script mode (cmake -P) so that it can install
# missing npm packages first and keep two build trees from building the pages at the same time.

if(CMAKE_SCRIPT_MODE_FILE)
  file(MAKE_DIRECTORY "${WEB_DIR}/.svelte-kit")
  file(LOCK "${WEB_DIR}/.svelte-kit/td-build.lock" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE lock_error)
  if(lock_error)
    message(FATAL_ERROR "web: could not lock ${WEB_DIR} for the page build: ${lock_error}")
  endif()
  set(installed "${WEB_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
    execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "web: npm ci failed in ${WEB_DIR}")
    endif()
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "web: npm run build failed in ${WEB_DIR}")
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

set(TD_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(TD_WEB_BUILD_DIR ${TD_WEB_DIR}/build)
set(TD_WEB_STAMP ${PROJECT_BINARY_DIR}/web/pages.stamp)
find_program(TD_NPM npm)

if(NOT TD_NPM)
  message(WARNING "npm not found: the pages cannot be built (run scripts/setup.sh)")
  add_custom_target(td_web_build ALL
    COMMAND ${CMAKE_COMMAND} -E echo "web: npm not found; run scripts/setup.sh"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
  return()
endif()

file(GLOB_RECURSE td_web_sources CONFIGURE_DEPENDS ${TD_WEB_DIR}/src/* ${TD_WEB_DIR}/static/*)
set(td_web_config)
foreach(f package.json package-lock.json svelte.config.js vite.config.ts tsconfig.json build-tag.js .env)
  if(EXISTS ${TD_WEB_DIR}/${f})
    list(APPEND td_web_config ${TD_WEB_DIR}/${f})
  endif()
endforeach()

file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/web)

# A fresh checkout has no web/build yet: build it now, so that whatever globs web/build while
# configuring (the asset table) sees its files, and through index.html depends on the rule below.
if(NOT EXISTS ${TD_WEB_BUILD_DIR}/index.html)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${TD_WEB_DIR} -DNPM=${TD_NPM} -DSTAMP=${TD_WEB_STAMP}
            -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE td_web_rc)
  if(NOT td_web_rc EQUAL 0)
    message(FATAL_ERROR "web: the page build failed")
  endif()
endif()

add_custom_command(
  OUTPUT ${TD_WEB_STAMP} ${TD_WEB_BUILD_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${TD_WEB_DIR} -DNPM=${TD_NPM} -DSTAMP=${TD_WEB_STAMP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${td_web_sources} ${td_web_config} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Building the pages (npm run build in web/)"
  VERBATIM)
add_custom_target(td_web_build ALL DEPENDS ${TD_WEB_STAMP})
