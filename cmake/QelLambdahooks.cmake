# lambdahooks.so: the serverless hook library. It is linked against the
# dynamic-linking library only (which this C library holds itself), carries
# no C++ runtime, and exports exactly the names of exports/lambdahooks/*.syms.
file(GLOB LH_SYMS_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/exports/lambdahooks/*.syms)
list(SORT LH_SYMS_FILES)
string(REPLACE ";" "|" LH_SYMS_ARG "${LH_SYMS_FILES}")
set(LH_VERSION_SCRIPT ${CMAKE_BINARY_DIR}/lambdahooks.map)
set(LH_EXPORT_LIST ${CMAKE_BINARY_DIR}/lambdahooks.exports)
add_custom_command(OUTPUT ${LH_VERSION_SCRIPT} ${LH_EXPORT_LIST}
  COMMAND ${CMAKE_COMMAND} -DOUT_MAP=${LH_VERSION_SCRIPT} -DOUT_LIST=${LH_EXPORT_LIST}
          -DIN_FILES=${LH_SYMS_ARG} -P ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  DEPENDS ${LH_SYMS_FILES} ${CMAKE_SOURCE_DIR}/cmake/MakeVersionScript.cmake
  COMMENT "Writing the lambdahooks version script" VERBATIM)
add_custom_target(lambdahooks_map DEPENDS ${LH_VERSION_SCRIPT})

# The names the main library interposes, from its interposer list, sorted:
# every slot of one of them is redirected.
set(LH_GENERATED ${CMAKE_BINARY_DIR}/generated)
set(_hooks_syms ${CMAKE_SOURCE_DIR}/exports/qellib/hooks.syms)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_hooks_syms})
file(STRINGS ${_hooks_syms} _lines)
set(_names)
foreach(l ${_lines})
  string(STRIP "${l}" l)
  if(NOT l STREQUAL "" AND NOT l MATCHES "^#")
    list(APPEND _names ${l})
  endif()
endforeach()
list(REMOVE_DUPLICATES _names)
list(SORT _names)
set(_inc "// Generated from exports/qellib/hooks.syms; sorted.\n")
foreach(n ${_names})
  string(APPEND _inc "\"${n}\",\n")
endforeach()
file(WRITE ${LH_GENERATED}/lambdahooks/interposed_names.inc.tmp "${_inc}")
file(COPY_FILE ${LH_GENERATED}/lambdahooks/interposed_names.inc.tmp
     ${LH_GENERATED}/lambdahooks/interposed_names.inc ONLY_IF_DIFFERENT)

# The slot engine is a static library of its own, so that the unit tests
# link it without the bootstrap's constructor.
add_library(lambdahooks_engine STATIC ${CMAKE_SOURCE_DIR}/lambdahooks/plthook.cc)
target_compile_options(lambdahooks_engine PRIVATE ${QEL_LIB_FLAGS} ${QEL_WARN_FLAGS})
target_include_directories(lambdahooks_engine PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(lambdahooks_engine PUBLIC dl)

add_library(lambdahooks SHARED ${CMAKE_SOURCE_DIR}/lambdahooks/bootstrap.cc ${CMAKE_SOURCE_DIR}/util/version.cc
  ${CMAKE_SOURCE_DIR}/core/shlib/start_files.cc)
add_dependencies(lambdahooks lambdahooks_map)
# Linked by the C driver: nothing of the C++ runtime is needed or wanted.
set_target_properties(lambdahooks PROPERTIES PREFIX "" OUTPUT_NAME lambdahooks
  LINK_DEPENDS ${LH_VERSION_SCRIPT} LINKER_LANGUAGE C)
target_compile_options(lambdahooks PRIVATE ${QEL_LIB_FLAGS} ${QEL_WARN_FLAGS})
target_include_directories(lambdahooks PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include ${LH_GENERATED})
target_compile_definitions(lambdahooks PRIVATE QEL_VERSION_TEXT="${PROJECT_VERSION}"
  QEL_COMMIT_TEXT="${QEL_COMMIT}" QEL_BUILD_DATE_TEXT="${QEL_BUILD_DATE}")
target_link_libraries(lambdahooks PRIVATE -Wl,--whole-archive lambdahooks_engine -Wl,--no-whole-archive dl)
set(_lh_link_opts -static-libgcc -Wl,--version-script=${LH_VERSION_SCRIPT}
  # Its own functions and variables (the library path among them) never
  # bind to a same-named definition in the host program.
  -Wl,-z,relro,-z,now -Wl,-Bsymbolic -Wl,--as-needed
  # Never unloaded, not even by a runtime that drops a file that is not its
  # kind of add-on: what it set up stays valid.
  -Wl,-z,nodelete)
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
  list(APPEND _lh_link_opts -Wl,--no-undefined)
endif()
target_link_options(lambdahooks PRIVATE ${_lh_link_opts})
