# The one way the source checks (CheckFileWrites, CheckNumberText, CheckLocaleCalls) read a
# source line by line. A CMake list treats "\", ";", "[" and "]" specially, so they are set aside
# as <backslash>, <semicolon>, <open> and <close> before the text is split at its line ends;
# source_line_as_written puts them back. report_source_line is the one form in which a check names
# a line.

# Sets `lines` (in the caller) to the lines of `content`, one list element each.
function(source_lines content lines)
  string(REPLACE "\\" "<backslash>" content "${content}")
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<open>" content "${content}")
  string(REPLACE "]" "<close>" content "${content}")
  string(REPLACE "\n" ";" split "${content}")
  set(${lines} "${split}" PARENT_SCOPE)
endfunction()

# Sets `written` (in the caller) to `line` as the source has it.
function(source_line_as_written line written)
  string(REPLACE "<backslash>" "\\" line "${line}")
  string(REPLACE "<semicolon>" ";" line "${line}")
  string(REPLACE "<open>" "[" line "${line}")
  string(REPLACE "<close>" "]" line "${line}")
  set(${written} "${line}" PARENT_SCOPE)
endfunction()

# Appends to the variable `report` (in the caller) "  <source>:<number>: <line>" and, when the
# check runs with FORMS, "  <source>:<number>: form <name>" for each of `forms`: what the checks'
# fixture runner (CheckFixture.cmake) reads.
function(report_source_line report source number line forms)
  string(STRIP "${line}" shown)
  set(text "${${report}}  ${source}:${number}: ${shown}\n")
  if(FORMS)
    foreach(form IN LISTS forms)
      string(APPEND text "  ${source}:${number}: form ${form}\n")
    endforeach()
  endif()
  set(${report} "${text}" PARENT_SCOPE)
endfunction()
