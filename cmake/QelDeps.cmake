# Dependencies come from Debian packages installed by scripts/setup.
find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY cjson REQUIRED)
find_path(CAP_INCLUDE_DIR sys/capability.h REQUIRED)
find_library(CAP_LIBRARY cap REQUIRED)
find_path(ZYDIS_INCLUDE_DIR Zydis/Zydis.h REQUIRED)
find_library(ZYDIS_LIBRARY Zydis REQUIRED)
find_path(LMDB_INCLUDE_DIR lmdb.h REQUIRED)
find_library(LMDB_LIBRARY lmdb REQUIRED)
# cJSON reads the policies of every process and is linked. libcap, Zydis and
# LMDB serve features that most processes never use (dropping a capability,
# the syscall-site scan and its store): the core opens them by soname on
# first use, and only programs that call them directly link them.
set(QEL_DEP_LIBS ${CJSON_LIBRARY})
set(QEL_LAZY_DEP_LIBS ${CAP_LIBRARY} ${ZYDIS_LIBRARY} ${LMDB_LIBRARY})
include_directories(SYSTEM ${CJSON_INCLUDE_DIR} ${CAP_INCLUDE_DIR} ${ZYDIS_INCLUDE_DIR} ${LMDB_INCLUDE_DIR})

# qel_soname(VAR LIBRARY): the soname LIBRARY declares, which is what the
# loader looks for when the core opens it.
function(qel_soname var lib)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE _dump ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" _m "${_dump}")
  if(NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "cannot read the soname of ${lib}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()
qel_soname(QEL_CAP_SONAME ${CAP_LIBRARY})
qel_soname(QEL_ZYDIS_SONAME ${ZYDIS_LIBRARY})
qel_soname(QEL_LMDB_SONAME ${LMDB_LIBRARY})
set(QEL_LAZY_SONAME_DEFS QEL_CAP_SONAME="${QEL_CAP_SONAME}" QEL_ZYDIS_SONAME="${QEL_ZYDIS_SONAME}"
  QEL_LMDB_SONAME="${QEL_LMDB_SONAME}")
