# Runs the write check (CheckFileWrites.cmake) on its fixture and fails unless the check fails
# naming every fixture line marked "writes" (each a way of writing a file, one file per family)
# and no line marked "reads" (what looks like a write and is none: a read mode, a member named
# remove, a save into memory, a comment, a write an exception allows), and names the inventory's
# two disagreements.
#
#   cmake -DCHECK=tests/CheckFileWrites.cmake -DFIXTURE=tests/fixtures/file-writes -P tests/CheckFileWritesFixture.cmake

cmake_minimum_required(VERSION 3.16)

execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the write check passed its fixture:\n${output}")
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
    if(line MATCHES "(//|#) writes$" AND named EQUAL -1)
      string(APPEND missed "  ${source}:${number}: ${line}\n")
    elseif(line MATCHES "(//|#) reads$" AND NOT named EQUAL -1)
      string(APPEND wrong "  ${source}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()
foreach(expected "  app/tool/Exporter.cpp\n" "  app/viewer/Gone.cpp (named by the inventory, not in the tree)\n")
  string(FIND "${output}" "${expected}" found)
  if(found EQUAL -1)
    string(APPEND missed "${expected}")
  endif()
endforeach()

if(missed OR wrong)
  message(FATAL_ERROR "the write check missed writes:\n${missed}named lines that do not write:\n${wrong}"
                      "its report:\n${output}")
endif()
message(STATUS "the write check names every way of writing in its fixture, and nothing else")
