# Fails when a model the repository commits under us/resources/models differs from what its
# generator (tools/make_models.cpp) writes today: a generated model is committed so that the
# plug-in can serve it, and this keeps the committed bytes and their source in step.
#
#   cmake -DGENERATOR=<velkaron-make-models> -DCOMMITTED=<us/resources/models/Models>
#         -DWORK=<scratch folder> -P CheckGeneratedModels.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GENERATOR}" "${WORK}" RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the model generator failed (${result}): ${errors}")
endif()
file(GLOB_RECURSE generated RELATIVE "${WORK}" "${WORK}/*")
if(NOT generated)
  message(FATAL_ERROR "the model generator wrote nothing below ${WORK}")
endif()
set(stale "")
foreach(model IN LISTS generated)
  if(NOT EXISTS "${COMMITTED}/${model}")
    string(APPEND stale "  ${model}: generated but not committed\n")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${model}" "${COMMITTED}/${model}"
                  RESULT_VARIABLE differs)
  if(differs)
    string(APPEND stale "  ${model}: the committed file differs from what the generator writes\n")
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "committed models out of step with tools/make_models.cpp (run "
                      "velkaron-make-models us/resources/models/Models and commit):\n${stale}")
endif()
list(LENGTH generated count)
message(STATUS "${count} generated models match their committed copies")
