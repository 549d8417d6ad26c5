# Turns the checked-in list of start-up code sections
# (cmake/qellib_start_functions.txt: "SECTION [FILE-PATTERN]" a line, the
# section name perhaps ending in "*", and "#" comments) into a linker script
# fragment that gathers them, in the list's order, into one output section
# placed before the rest of the text. It only adds to ld's default script
# (INSERT), so the rest of the layout is ld's own. An entry that no longer
# matches anything matches no section, and a function missing from the list
# stays in .text: either costs only the pages a start touches, never a link
# or a behaviour.
file(STRINGS ${IN_LIST} lines)
set(body "")
set(count 0)
foreach(l ${lines})
  string(STRIP "${l}" l)
  if(l STREQUAL "" OR l MATCHES "^#")
    continue()
  endif()
  # Section names and file patterns of this kind hold no script syntax;
  # anything else is left out rather than read as script.
  if(NOT l MATCHES "^(\\.text[A-Za-z0-9_.$]*[*]?)( +([A-Za-z0-9_.$*:/+-]+))?$")
    message(WARNING "${IN_LIST}: not a code section, left out: ${l}")
    continue()
  endif()
  set(sec "${CMAKE_MATCH_1}")
  if(CMAKE_MATCH_3)
    string(APPEND body "    ${CMAKE_MATCH_3}(${sec})\n")
  else()
    # A function's section is .text.NAME, or, where the compiler reorders
    # functions (-O2), .text.startup.NAME for a constructor and
    # .text.exit.NAME for a destructor: the list names the plain form.
    string(REGEX REPLACE "^\\.text\\." "" name "${sec}")
    string(APPEND body "    *(.text.${name} .text.startup.${name} .text.exit.${name})\n")
  endif()
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE ${OUT_SCRIPT}
  "/* Written from ${IN_LIST}: ${count} sections. */\n"
  "SECTIONS\n{\n  .text.start :\n  {\n"
  # Every exit runs _fini, whose body the start files' .fini pieces make up
  # in link order: kept whole here rather than at the far end of the text.
  "    KEEP (*(SORT_NONE(.fini)))\n"
  "${body}  }\n}\nINSERT BEFORE .text;\n")
