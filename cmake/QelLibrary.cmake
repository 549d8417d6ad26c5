# qellib.so: the interposers plus the whole core. Only the names listed in
# exports/qellib/*.syms are exported (anonymous version script); the static C++
# runtime is linked in and hidden.
file(GLOB QEL_SYMS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/exports/qellib/*.syms)
list(SORT QEL_SYMS_FILES)
string(REPLACE ";" "|" QEL_SYMS_ARG "${QEL_SYMS_FILES}")
set(QEL_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/qellib.map)
set(QEL_EXPORT_LIST ${CMAKE_BINARY_DIR}/qellib.exports)
add_custom_command(OUTPUT ${QEL_VERSION_SCRIPT} ${QEL_EXPORT_LIST}
  COMMAND ${CMAKE_COMMAND} -DOUT_MAP=${QEL_VERSION_SCRIPT} -DOUT_LIST=${QEL_EXPORT_LIST}
          -DIN_FILES=${QEL_SYMS_ARG} -P ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  DEPENDS ${QEL_SYMS_FILES} ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  COMMENT "Writing the qellib version script" VERBATIM)
add_custom_target(qellib_map DEPENDS ${QEL_VERSION_SCRIPT})

# A program's start runs code from all over the library; with the kernel's
# fault-around every 64 KiB window it touches becomes resident and costs a
# fault. The code sections a start and the commonest calls run (listed in
# cmake/qellib_start_functions.txt, written by scripts/start-layout) are
# linked together, as the output section .text.start, in front of the rest of
# the text; every function has its own section so that the link can pick them
# out. Valgrind names no function outside .text: build with
# QEL_START_LAYOUT=OFF to read the library's frames under it (the script
# profiles a copy linked without the layout).
option(QEL_START_LAYOUT "Link the start-up code of qellib.so together" ON)
set(QEL_START_LIST ${CMAKE_SOURCE_DIR}/cmake/qellib_start_functions.txt)
set(QEL_START_SCRIPT ${CMAKE_BINARY_DIR}/qellib_start.ld)
add_custom_command(OUTPUT ${QEL_START_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -DIN_LIST=${QEL_START_LIST} -DOUT_SCRIPT=${QEL_START_SCRIPT}
          -P ${CMAKE_SOURCE_DIR}/cmake/MakeStartLayout.cmake
  DEPENDS ${QEL_START_LIST} ${CMAKE_SOURCE_DIR}/cmake/MakeStartLayout.cmake
  COMMENT "Writing the qellib start-up layout" VERBATIM)
add_custom_target(qellib_start_layout DEPENDS ${QEL_START_SCRIPT})

file(GLOB QEL_HOOK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/hooks/*.cc)
list(FILTER QEL_HOOK_SOURCES EXCLUDE REGEX "_test\\.cc$")
file(GLOB QEL_SHLIB_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/shlib/*.cc)
add_library(qellib SHARED ${QEL_HOOK_SOURCES} ${QEL_SHLIB_SOURCES})
add_dependencies(qellib qellib_map)
set_target_properties(qellib PROPERTIES PREFIX "" OUTPUT_NAME qellib LINK_DEPENDS ${QEL_VERSION_SCRIPT})
target_compile_options(qellib PRIVATE ${QEL_LIB_FLAGS} ${QEL_WARN_FLAGS})
target_include_directories(qellib PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(qellib PRIVATE -Wl,--whole-archive qelcore -Wl,--no-whole-archive
  ${QEL_DEP_LIBS})
set(_qel_link_opts -static-libstdc++ -static-libgcc
  -Wl,--version-script=${QEL_VERSION_SCRIPT}
  # The link map tells scripts/start-layout which section holds a function.
  -Wl,-Map=${CMAKE_BINARY_DIR}/qellib.linkmap
  -Wl,--exclude-libs,libstdc++.a:libsupc++.a:libgcc.a:libgcc_eh.a
  -Wl,-z,relro,-z,now
  # The library's references to its own functions and variables (the
  # pointers to the C library's functions among them) never bind to a
  # same-named definition in the host program.
  -Wl,-Bsymbolic)
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  list(APPEND _qel_link_opts -Wl,--no-undefined)
endif()
if(QEL_START_LAYOUT)
  add_dependencies(qellib qellib_start_layout)
  set_property(TARGET qellib APPEND PROPERTY LINK_DEPENDS ${QEL_START_SCRIPT})
  list(APPEND _qel_link_opts -Wl,-T,${QEL_START_SCRIPT})
endif()
target_link_options(qellib PRIVATE ${_qel_link_opts})
