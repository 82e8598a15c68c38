execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE sha_rc)
if(NOT sha_rc EQUAL 0 OR sha STREQUAL "")
  set(sha "0000000000000000000000000000000000000000")
endif()
execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(status STREQUAL "")
  set(dirty "false")
else()
  set(dirty "true")
endif()
set(key "${sha}|${dirty}|${VERSION}|${REVISION}")
if(EXISTS ${OUTPUT})
  file(STRINGS ${OUTPUT} old_key REGEX "^// key: ")
  if(old_key STREQUAL "// key: ${key}")
    return()
  endif()
endif()
string(TIMESTAMP epoch "%s")
string(TIMESTAMP month "%b")
string(TIMESTAMP day "%d")
string(TIMESTAMP hour24 "%H")
string(TIMESTAMP minute "%M")
math(EXPR day "${day} + 0")
math(EXPR hour24 "${hour24} + 0")
if(hour24 GREATER_EQUAL 12)
  set(ampm "PM")
else()
  set(ampm "AM")
endif()
math(EXPR hour12 "${hour24} % 12")
if(hour12 EQUAL 0)
  set(hour12 12)
endif()
if(dirty STREQUAL "true")
  set(stamp "${sha}-dirty-${epoch}")
else()
  set(stamp "${sha}-${epoch}")
endif()
file(WRITE ${OUTPUT} "// key: ${key}
// Generated at build time; do not edit.
#include \"base/build_info.h\"
namespace td::base {
const BuildInfo& build_info() {
  static const BuildInfo info{
    \"${sha}\", \"${dirty}\", \"${epoch}\", \"${stamp}\", \"${month} ${day} ${hour12}:${minute} ${ampm}\", \"${VERSION}\", ${REVISION}u};
  return info;
}
}  // namespace td::base
")
