# Writes the Windows export list from the preprocessed list of functions: the 68 names, undecorated, with
# ordinals 1 to 68 in byte order of the names (upper case before lower case).
# usage: cmake -DROWS=<function rows> -DOUTPUT=<velpkknw.def> -P export_list.cmake
file(READ ${ROWS} rows)
string(REGEX MATCHALL "function_row [0-9]+ C_[A-Za-z]+" entries "${rows}")
set(names "")
foreach(entry ${entries})
  string(REGEX REPLACE "^function_row [0-9]+ " "" name "${entry}")
  list(APPEND names ${name})
endforeach()
list(LENGTH names count)
if(NOT count EQUAL 68)
  message(FATAL_ERROR "the list gives ${count} functions, not 68")
endif()
list(SORT names COMPARE STRING CASE SENSITIVE)
set(text "LIBRARY velpkknw.dll\nEXPORTS\n")
set(ordinal 0)
foreach(name ${names})
  math(EXPR ordinal "${ordinal} + 1")
  string(APPEND text "  ${name} @${ordinal}\n")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
# Only a changed list relinks the library.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
