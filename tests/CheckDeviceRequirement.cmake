# Shows that a device test skips without its device on a developer's machine and fails under
# VELKARON_REQUIRE_DEVICES (as CI runs the suite): the OpenCL ICD loader is pointed at an empty
# vendor folder, so the test binary finds no OpenCL platform.
#
#   cmake -DTEST_BINARY=<test_sdk_cl> -DFILTER=<gtest filter> -DWORK_DIR=<empty folder> -P CheckDeviceRequirement.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/no-vendors")

function(run_hidden required out_code out_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "OCL_ICD_VENDORS=${WORK_DIR}/no-vendors" "VELKARON_REQUIRE_DEVICES=${required}"
            "${TEST_BINARY}" "--gtest_filter=${FILTER}"
    RESULT_VARIABLE code OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_code} "${code}" PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

run_hidden(0 skip_code skip_text)
if(NOT skip_code EQUAL 0 OR NOT skip_text MATCHES "\\[  SKIPPED \\]")
  message(FATAL_ERROR "without VELKARON_REQUIRE_DEVICES the hidden device should skip (exit ${skip_code}):\n${skip_text}")
endif()
run_hidden(1 fail_code fail_text)
if(fail_code EQUAL 0 OR NOT fail_text MATCHES "\\[  FAILED  \\]" OR NOT fail_text MATCHES "VELKARON_REQUIRE_DEVICES is set")
  message(FATAL_ERROR "under VELKARON_REQUIRE_DEVICES=1 the hidden device should fail the test (exit ${fail_code}):\n${fail_text}")
endif()
message(STATUS "a hidden OpenCL device skips normally and fails when devices are required")
