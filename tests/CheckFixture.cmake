# Runs a source check (CheckFileWrites.cmake, CheckNumberText.cmake, CheckLocaleCalls.cmake) on its fixture, with FORMS,
# and fails unless the check fails
# - naming every fixture line marked NAMED at its end ("// writes", "# writes"),
# - naming no line marked CLEAN (what looks like an offence and is none),
# - naming, for each of its forms (its patterns, "forms: ..."), a line that this form alone names:
#   so dropping any one pattern of the check, or making one a copy of another, fails this test,
# - and saying each of the texts EXPECTED (a list).
#
#   cmake -DCHECK=tests/CheckFileWrites.cmake -DFIXTURE=tests/fixtures/file-writes -DNAMED=writes -DCLEAN=reads
#         [-DPYTHON=python3] [-DEXPECTED=text;...] -P tests/CheckFixture.cmake

cmake_minimum_required(VERSION 3.16)

set(arguments -DSOURCE_DIR=${FIXTURE} -DFORMS=ON)
if(PYTHON)
  list(APPEND arguments -DPYTHON=${PYTHON})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${arguments} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
get_filename_component(checkName ${CHECK} NAME_WE)
if(result EQUAL 0)
  message(FATAL_ERROR "${checkName} passed its fixture:\n${output}")
endif()

set(missed "")
set(wrong "")
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${FIXTURE} ${FIXTURE}/*)
foreach(source IN LISTS sources)
  file(STRINGS ${FIXTURE}/${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(FIND "${output}" "  ${source}:${number}: " named)
    if(line MATCHES "(//|#) ${NAMED}$" AND named EQUAL -1)
      string(APPEND missed "  ${source}:${number}: ${line}\n")
    elseif(line MATCHES "(//|#) ${CLEAN}$" AND NOT named EQUAL -1)
      string(APPEND wrong "  ${source}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()
foreach(expected IN LISTS EXPECTED)
  string(FIND "${output}" "${expected}" found)
  if(found EQUAL -1)
    string(APPEND missed "  ${expected}\n")
  endif()
endforeach()

# The forms that name each line, and the lines one form alone names.
string(REGEX MATCH "(^|\n)forms: [^\n]*" forms "${output}")
string(REGEX REPLACE "^\n?forms: " "" forms "${forms}")
string(REGEX REPLACE "[ ]+" ";" forms "${forms}")
list(REMOVE_ITEM forms "")
if(NOT forms)
  message(FATAL_ERROR "${checkName} listed no forms:\n${output}")
endif()
string(REGEX MATCHALL "  [^\n]+:[0-9]+: form [^\n]+" named "${output}")
set(places "")
foreach(entry IN LISTS named)
  string(REGEX REPLACE "^  (.+:[0-9]+): form (.+)$" "\\1" place "${entry}")
  string(REGEX REPLACE "^  (.+:[0-9]+): form (.+)$" "\\2" form "${entry}")
  string(MAKE_C_IDENTIFIER "${place}" key)
  list(APPEND places ${key})
  list(APPEND "formsAt_${key}" ${form})
endforeach()
list(REMOVE_DUPLICATES places)
set(alone "")
foreach(key IN LISTS places)
  list(REMOVE_DUPLICATES "formsAt_${key}")
  list(LENGTH "formsAt_${key}" count)
  if(count EQUAL 1)
    list(APPEND alone ${formsAt_${key}})
  endif()
endforeach()
set(unshown "")
foreach(form IN LISTS forms)
  if(NOT form IN_LIST alone)
    string(REGEX MATCH "form ${form} is [^\n]*" pattern "${output}")
    string(REPLACE "form ${form} is " " " pattern "${pattern}")
    string(APPEND unshown "  ${form}${pattern}\n")
  endif()
endforeach()

if(missed OR wrong OR unshown)
  message(FATAL_ERROR "${checkName} missed lines of its fixture:\n${missed}named lines that are no offence:\n${wrong}"
                      "has forms that name no fixture line alone:\n${unshown}its report:\n${output}")
endif()
message(STATUS "${checkName} names every offence of its fixture, each of its forms alone on a line, and nothing else")
