# How the program's code lies in memory. Its code pages are file-backed and mapped by this
# process alone, so every one of them that is resident counts as the program's private memory;
# the kernel maps a 64 KiB window around each page the program touches (fault-around). The
# program's start touches about 3 MB of its 16 MB of code, spread over nearly every window, so
# that 13-14 MiB of code stayed resident.
#
#   - In optimised builds every function gets a section of its own, and the program is linked
#     with the functions its start runs placed together (src/entry/startup-order.txt, made by
#     scripts/startup-order.sh; lld only). Functions the list does not name (new ones, or names
#     that changed since it was made) follow in the usual order, so an old list costs memory,
#     never correctness. Debug builds (the tests) keep one section per file.
#   - The dynamic symbol table holds the project's own functions only (backtrace_symbols names a
#     frame from it) instead of every symbol the program defines.
include_guard(GLOBAL)

set(TD_STARTUP_ORDER_FILE "${PROJECT_SOURCE_DIR}/src/entry/startup-order.txt")

if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  add_compile_options(-ffunction-sections)
endif()

# Programs export the project's functions and, as the linker must, what the shared libraries
# they load define too, and nothing else.
add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/program-symbols.list>")

# webkit2gtk's pkg-config file passes on gmodule's --export-dynamic (for GtkBuilder's signal
# autoconnect, which looks handlers up by name; nothing here does): every program linking it put
# all of its 20,000 symbols, 4.3 MB of names and hashes, in its dynamic table, which the dynamic
# loader reads through at start.
function(td_drop_export_dynamic target)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic" "-rdynamic")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endfunction()

# The start's functions first, for the program itself.
function(td_startup_layout target)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" OR NOT TD_LINKER STREQUAL "lld"
     OR NOT EXISTS "${TD_STARTUP_ORDER_FILE}")
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${TD_STARTUP_ORDER_FILE}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TD_STARTUP_ORDER_FILE}")
endfunction()
