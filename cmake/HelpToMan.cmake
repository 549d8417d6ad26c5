# Makes a manual page from a tool's --help text, so that the page never says
# other than the program: cmake -DTOOL=path -DNAME=name -DVERSION=v -DOUT=file -P HelpToMan.cmake
# Blank lines of the text are lines of the page too.
cmake_policy(VERSION 3.20)
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed (${rc})")
endif()
# The first line is the usage, the second the one-line description.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
# A semicolon of the text would split its line as a list separator: it
# travels as a control character and is put back in each line.
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
list(GET lines 0 usage)
string(REGEX REPLACE "^usage: " "" usage "${usage}")
# The summary is the first sentence of the text after the usage line.
set(text "")
list(LENGTH lines n)
math(EXPR last "${n} - 1")
foreach(i RANGE 1 ${last})
  list(GET lines ${i} line)
  if(line MATCHES "^(Options|Commands| )")
    break()
  endif()
  string(APPEND text " ${line}")
endforeach()
string(STRIP "${text}" text)
string(FIND "${text} " ". " stop)
if(stop LESS 0)
  set(summary "${text}")
else()
  string(SUBSTRING "${text}" 0 ${stop} summary)
endif()
set(body "")
string(REPLACE "${semicolon}" ";" usage "${usage}")
string(REPLACE "${semicolon}" ";" summary "${summary}")
foreach(line IN LISTS lines)
  string(REPLACE "${semicolon}" ";" line "${line}")
  # A line that begins with a dot or an apostrophe would be a request.
  string(REGEX REPLACE "^([.'])" "\\\\&\\1" line "${line}")
  string(APPEND body "${line}\n")
endforeach()
string(TOUPPER "${NAME}" upper)
if(summary STREQUAL "")
  set(summary "a qellib tool")
endif()
file(WRITE ${OUT} ".TH ${upper} 1 \"\" \"qellib ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n${NAME} \\- ${summary}\n"
  ".SH SYNOPSIS\n.B ${usage}\n"
  ".SH DESCRIPTION\nThe text of\n.B ${NAME} --help:\n.PP\n.nf\n${body}.fi\n")
