# Fails when a registered test has a name that changes from one discovery to the next or does
# not fit on a line: gtest prints a parameter it cannot print otherwise as its raw bytes
# ("N-byte object <...>", pointers and heap addresses included), and CTest takes that text
# into the name, after the name a name generator gave. A PrintTo that prints the parameter as a
# short name mends it (CTest then names the test after that text alone).
#
#   cmake -DCTEST=ctest -DBUILD_DIR=build [-DMAX_LENGTH=120] -P CheckTestNames.cmake
if(NOT MAX_LENGTH)
  set(MAX_LENGTH 120)
endif()
execute_process(COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" -N
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ctest -N failed in ${BUILD_DIR}:\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
set(bad "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^ *Test +#[0-9]+: (.*)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  math(EXPR count "${count} + 1")
  string(LENGTH "${name}" length)
  if(name MATCHES "-byte object" OR name MATCHES "0x[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]"
     OR length GREATER MAX_LENGTH)
    string(APPEND bad "  (${length} characters) ${name}\n")
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N in ${BUILD_DIR} listed no tests")
endif()
if(bad)
  message(FATAL_ERROR "test names with raw bytes, addresses or more than ${MAX_LENGTH} characters "
                      "(give the parameter a PrintTo that prints a short name):\n${bad}")
endif()
message(STATUS "${count} test names are short and readable")
