# Runs the locale-call check (CheckLocaleCalls.cmake) on its fixture and fails unless the check
# fails naming every fixture line marked "named" (each character function it lists, in its
# forms: with "std::", with "::", bare, passed as a function) and no line marked "not named" (a
# member call, another namespace's function, an identifier holding a name, a comment, the home).
#
#   cmake -DCHECK=tests/CheckLocaleCalls.cmake -DFIXTURE=tests/fixtures/locale-calls -P tests/CheckLocaleCallsFixture.cmake

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the locale-call check passed its fixture:\n${output}")
endif()

set(missed "")
set(wrong "")
set(marked 0)
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${FIXTURE} ${FIXTURE}/*)
foreach(source IN LISTS sources)
  file(STRINGS ${FIXTURE}/${source} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(FIND "${output}" "  ${source}:${number}: " named)
    if(line MATCHES "// named$")
      math(EXPR marked "${marked} + 1")
      if(named EQUAL -1)
        string(APPEND missed "  ${source}:${number}: ${line}\n")
      endif()
    elseif(line MATCHES "not named" AND NOT named EQUAL -1)
      string(APPEND wrong "  ${source}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()

# Every function the check lists has a line of its own in the fixture.
file(STRINGS ${CHECK} listed REGEX "^  [a-z ]+\\)?$")
string(REPLACE ")" "" listed "${listed}")
string(REPLACE " " ";" listed "${listed}")
foreach(call IN LISTS listed)
  if(call AND NOT output MATCHES "[^A-Za-z0-9_]${call}[^A-Za-z0-9_]")
    string(APPEND missed "  ${call} (listed by the check, named on no fixture line)\n")
  endif()
endforeach()

if(missed OR wrong OR marked LESS 30)
  message(FATAL_ERROR "the locale-call check missed calls:\n${missed}named lines that are no calls:\n${wrong}"
                      "its report:\n${output}")
endif()
message(STATUS "the locale-call check names every character function in its fixture, and nothing else")
