# The one way the source checks (CheckFileWrites, CheckNumberText, CheckLocaleCalls) read a
# source line by line. A CMake list treats "\", ";", "[" and "]" specially, so they are set aside
# as <backslash>, <semicolon>, <open> and <close> before the text is split at its line ends;
# source_line_as_written puts them back.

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
