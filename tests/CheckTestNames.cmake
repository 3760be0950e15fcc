# Fails when a registered test has a name that changes from one discovery to the next or does
# not fit on a line: gtest prints a parameter it cannot print otherwise as its raw bytes
# ("N-byte object <...>", pointers and heap addresses included), and CTest takes that text
# into the name, after the name a name generator gave. A PrintTo that prints the parameter as a
# short name mends it (CTest then names the test after that text alone).
#
#   cmake -DBUILD_DIR=build [-DMAX_LENGTH=120] -P CheckTestNames.cmake
if(NOT MAX_LENGTH)
  set(MAX_LENGTH 120)
endif()
# The names come from the files test discovery writes beside each test executable
# ("<target>_tests.cmake", cmake/DiscoverTestSuites.cmake: suites and disabled tests), not from running "ctest -N": a CTest run inside the suite would
# start a log of its own over the suite's Testing/Temporary/LastTest.log.
file(GLOB_RECURSE discovered "${BUILD_DIR}/*_tests.cmake")
set(count 0)
set(bad "")
foreach(file IN LISTS discovered)
  file(STRINGS "${file}" lines REGEX "^ *add_test\\(")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^ *add_test\\( *\\[(=*)\\[")
      continue()
    endif()
    set(close "]${CMAKE_MATCH_1}]")
    string(REGEX REPLACE "^ *add_test\\( *\\[=*\\[" "" rest "${line}")
    string(FIND "${rest}" "${close}" end)
    if(end LESS 0)
      continue()
    endif()
    string(SUBSTRING "${rest}" 0 ${end} name)
    math(EXPR count "${count} + 1")
    string(LENGTH "${name}" length)
    if(name MATCHES "-byte object" OR name MATCHES "0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]"
       OR length GREATER MAX_LENGTH)
      string(APPEND bad "  (${length} characters) ${name}\n")
    endif()
  endforeach()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "no discovered tests below ${BUILD_DIR} (the test executables are not built)")
endif()
if(bad)
  message(FATAL_ERROR "test names with raw bytes, addresses or more than ${MAX_LENGTH} characters "
                      "(give the parameter a PrintTo that prints a short name):\n${bad}")
endif()
message(STATUS "${count} test names are short and readable")
