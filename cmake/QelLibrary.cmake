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
  -Wl,--exclude-libs,libstdc++.a:libsupc++.a:libgcc.a:libgcc_eh.a
  -Wl,-z,relro,-z,now
  # The library's references to its own functions and variables (the
  # pointers to the C library's functions among them) never bind to a
  # same-named definition in the host program.
  -Wl,-Bsymbolic)
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  list(APPEND _qel_link_opts -Wl,--no-undefined)
endif()
target_link_options(qellib PRIVATE ${_qel_link_opts})
