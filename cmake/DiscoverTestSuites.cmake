# Registers a GoogleTest executable's tests with CTest one suite at a time: each suite runs in a
# process of its own (`--gtest_filter=Suite.*`), so the process start, the GL context and the
# libraries a suite loads are paid once per suite rather than once per test, while CTest still
# spreads the suites over the cores and names the failing suite. Run after every link of the
# executable (cmake/VelkaronTarget.cmake, velkaron_test):
#
#   cmake -DEXECUTABLE=<test> -DTARGET=<name> -DOUTPUT=<file> -DWORKING_DIRECTORY=<dir>
#         -DTIMEOUT=<seconds per test> -P DiscoverTestSuites.cmake
#
# The file it writes adds one test per suite, named after the suite, with a timeout of TIMEOUT
# per test it holds, and a test marked DISABLED for each disabled test (CTest lists those as not
# run). It sets <TARGET>_TESTS to the suites' names, for the labels and environment set after it.
# A test that skips prints "[  SKIPPED ]" in the suite's output; scripts/test counts them there
# (a skip pattern on the whole suite would hide the other tests' failures).
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
                RESULT_VARIABLE result OUTPUT_VARIABLE listing ERROR_VARIABLE errors TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "listing the tests of ${EXECUTABLE} failed (${result}): ${errors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(disabled "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")  # "# GetParam() = ..." and "# TypeParam = ..."
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^[^ ]")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" test)
  if(suite MATCHES "^DISABLED_" OR test MATCHES "^DISABLED_")
    list(APPEND disabled "${suite}.${test}")
    continue()
  endif()
  if(NOT DEFINED count_${suite})
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  endif()
  math(EXPR count_${suite} "${count_${suite}} + 1")
endforeach()

set(script "# Written by cmake/DiscoverTestSuites.cmake from ${EXECUTABLE} --gtest_list_tests.\n")
foreach(suite IN LISTS suites)
  math(EXPR timeout "${TIMEOUT} * ${count_${suite}}")
  string(APPEND script
    "add_test([=[${suite}]=] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${timeout})\n")
endforeach()
foreach(test IN LISTS disabled)
  string(APPEND script
    "add_test([=[${test}]=] [==[${EXECUTABLE}]==] [==[--gtest_filter=${test}]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${test}]=] PROPERTIES DISABLED TRUE)\n")
endforeach()
set(names ${suites} ${disabled})
list(JOIN names "]=] [=[" joined)
if(names)
  string(APPEND script "set(${TARGET}_TESTS [=[${joined}]=])\n")
endif()
file(WRITE "${OUTPUT}" "${script}")
