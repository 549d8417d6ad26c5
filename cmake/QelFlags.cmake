# Compiler flags shared by every target of the project.
# -Wmissing-declarations: a function with external linkage and no
# declaration in a header is either a helper that belongs in an anonymous
# namespace or an entry point whose header was forgotten.
set(QEL_WARN_FLAGS -Wall -Wextra -Wformat=2 -Wshadow -Wmissing-declarations
  -Wno-missing-field-initializers -Werror)
# GCC 12 at -O3 reports std::string concatenations inlined from its own
# headers as overlapping copies (-Wrestrict); that warning says nothing about
# our code and would fail Release builds of the tests.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QEL_WARN_FLAGS -Wno-restrict)
endif()

# The libraries run inside foreign processes: no exceptions, no RTTI, no
# thread-safe static guards (they would pull in the C++ runtime), and no
# fortified wrappers that could collide with the interposed names. Each
# function gets its own section so that the link can place the start-up code
# together (cmake/QelLibrary.cmake).
set(QEL_LIB_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fvisibility=hidden -fvisibility-inlines-hidden -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0
  -fno-plt -fstack-protector-strong -ffunction-sections)

if(QEL_SANITIZE AND QEL_TSAN)
  message(FATAL_ERROR "QEL_SANITIZE and QEL_TSAN cannot be combined")
endif()
if(QEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

execute_process(COMMAND git rev-parse --short=7 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE QEL_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QEL_COMMIT)
  set(QEL_COMMIT "0000000")
endif()
string(TIMESTAMP QEL_BUILD_DATE "%b %d %Y %H:%M:%S" UTC)

# The user that must serve the agent socket; the library talks to nobody else.
set(QEL_AGENT_UID 0 CACHE STRING "User id the agent's socket must be served by")
if(NOT QEL_AGENT_UID MATCHES "^[0-9]+$")
  message(FATAL_ERROR "QEL_AGENT_UID must be a decimal user id")
endif()
add_compile_definitions(QEL_AGENT_UID=${QEL_AGENT_UID}u)
