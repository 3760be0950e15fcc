# velkaron_hidden_visibility(target)
# The SDK's libraries, the plug-in and the command-line library show other binaries only what
# their headers mark with the library's export macro (sdk/core/CoreExport.h, ...; see
# docs/developers.md). Inline functions and template instances stay inside each library, so the
# loader resolves far fewer symbols when a process starts.
function(velkaron_hidden_visibility target)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# velkaron_library(NAME folder [SHARED|STATIC] LINK deps...)
# One target per source folder; sources are every .cpp directly in the folder.
function(velkaron_library name)
  cmake_parse_arguments(ARG "SHARED;STATIC;MODULE" "" "LINK;PRIVATE_LINK;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND sources ${ARG_SOURCES})
  set(kind SHARED)
  if(ARG_STATIC)
    set(kind STATIC)
  elseif(ARG_MODULE)
    set(kind MODULE)
  endif()
  add_library(${name} ${kind} ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  # Every SDK library may share its loops among OpenMP threads (morphology, ...); building all
  # of them with OpenMP also lets them share one precompiled header (-fopenmp defines _OPENMP).
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK} OpenMP::OpenMP_CXX)
  velkaron_warnings(${name})
  velkaron_hidden_visibility(${name})
  velkaron_reuse_precompiled_headers(${name} VelkaronPchLibraries)
endfunction()

# Under the sanitizers (the asan preset, scripts/test-sanitizers) every test and the programs it
# starts report as the normal build behaves: an allocation beyond what the allocator can give
# throws std::bad_alloc instead of ending the process (hostile sizes must be refused, not
# crash), undefined behaviour fails the test where it happens, and leaks inside libraries we
# do not build are set aside by name (tests/sanitizers/lsan.supp says why for each).
# intercept_tls_get_addr=0: gcc 12's runtime misreads glibc 2.36's table of a thread's dynamic
# TLS blocks, and the leak check at exit then crashes ("Tracer caught signal 11") in every
# process whose threads touched thread-local storage of a loaded library (the learned-model
# runs); without it the check skips those blocks as roots and runs.
set(VELKARON_SANITIZER_ENVIRONMENT "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  # A report ends the process with status 86, which no program of ours uses: a test that
  # expects a program it starts to fail (exit 1 on a hostile file) cannot take a report for
  # the refusal it expects.
  set(VELKARON_SANITIZER_ENVIRONMENT
      "ASAN_OPTIONS=allocator_may_return_null=1:intercept_tls_get_addr=0:exitcode=86"
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86"
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizers/lsan.supp:print_suppressions=0:exitcode=86")
endif()

# velkaron_test(NAME LABELS l... LINK deps... [SOURCES extra...] [OPTIMIZED] [COSTS Suite=seconds...]
#               [SANITIZE Suite...])
# One test executable per tests/ folder; every .cpp in the folder is part of it. OPTIMIZED
# compiles the test's own code as the libraries are (cmake/BuildSpeed.cmake): for tests whose
# own code does heavy work, such as a cost function over a phantom evaluated by an optimiser.
# COSTS gives the seconds a long suite takes on one core, so that CTest starts it early.
# SANITIZE names the suites that also carry the label `sanitize`: the hostile-input, write-gate
# and reader suites that every test run repeats under AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/test-sanitizers builds the executables that hold them,
# through the target velkaron-sanitized-tests). A suite named there that the executable does
# not hold stops CTest, so that a renamed suite does not silently leave the sanitizer run.
function(velkaron_test name)
  cmake_parse_arguments(ARG "OPTIMIZED" "TIMEOUT" "LABELS;LINK;SOURCES;ENVIRONMENT;COSTS;SANITIZE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} VelkaronTestSupport GTest::gtest GTest::gmock)
  velkaron_warnings(${name})
  if(ARG_OPTIMIZED)
    velkaron_reuse_precompiled_headers(${name} VelkaronPchOptimizedTests)
  else()
    velkaron_reuse_precompiled_headers(${name} VelkaronPchTests)
    velkaron_test_optimization(${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Unoptimised code under the sanitizers runs many times slower (GL tests on the software
  # rasteriser most of all), and a test's own timeout wins over ctest --timeout.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  if(ARG_SANITIZE)
    add_dependencies(velkaron-sanitized-tests ${name})
  endif()
  # OpenMP threads (ours and libtorch's) that wait passively leave the cores to the tests that
  # CTest runs beside them: spinning made each small inference of the learned models cost
  # seconds of CPU on a busy machine. Thread counts, and so results, stay as they are.
  set(env "VELKARON_SHARED_DATA=${PROJECT_SOURCE_DIR}/../shared/data"
          "VELKARON_PLUGIN_DIR=${VELKARON_PLUGIN_DIR}"
          "QT_QPA_PLATFORM=offscreen"
          "OMP_WAIT_POLICY=passive"
          ${VELKARON_SANITIZER_ENVIRONMENT}
          ${ARG_ENVIRONMENT})
  # One CTest test per suite (cmake/DiscoverTestSuites.cmake), listed after every link.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${name}> -DTARGET=${name} -DOUTPUT=${tests_file}
            -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR} -DTIMEOUT=${ARG_TIMEOUT}
            -P ${PROJECT_SOURCE_DIR}/cmake/DiscoverTestSuites.cmake
    BYPRODUCTS ${tests_file} VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include_file}" "if(EXISTS [==[${tests_file}]==])\n  include([==[${tests_file}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  # The labels and the environment are set by a file CTest reads after the discovered tests.
  # Paths given by velkaron_test_paths join the environment when the build is generated.
  list(APPEND env
    "$<TARGET_GENEX_EVAL:${name},$<TARGET_PROPERTY:${name},VELKARON_TEST_PATHS>>")
  # A fresh build folder has no record of how long each test took, and CTest then starts the
  # tests in the order they were defined: a long suite started last leaves the other cores idle
  # while it finishes. Long suites are given their cost so they start first; the record CTest
  # keeps after a run takes over from then on.
  set(per_suite "")
  foreach(entry IN LISTS ARG_COSTS)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 suite)
    list(GET pair 1 seconds)
    string(APPEND per_suite "  list(FIND ${name}_TESTS [=[${suite}]=] found)\n"
                            "  if(NOT found EQUAL -1)\n"
                            "    set_tests_properties([=[${suite}]=] PROPERTIES COST ${seconds})\n"
                            "  endif()\n")
  endforeach()
  foreach(suite IN LISTS ARG_SANITIZE)
    string(APPEND per_suite "  list(FIND ${name}_TESTS [=[${suite}]=] found)\n"
                            "  if(found EQUAL -1)\n"
                            "    message(FATAL_ERROR [=[${name} holds no suite ${suite} (its SANITIZE list)]=])\n"
                            "  endif()\n"
                            "  set_tests_properties([=[${suite}]=] PROPERTIES LABELS [==[${ARG_LABELS};sanitize]==])\n")
  endforeach()
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  string(CONCAT properties
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==] ENVIRONMENT [==[${env}]==])\n"
    "${per_suite}"
    "endif()\n")
  file(GENERATE OUTPUT "${properties_file}" CONTENT "${properties}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# velkaron_test_paths(test NAME=path...)
# Hands a test executable paths of the build (programs, plug-ins, resource folders) as environment
# variables, read through Velkaron::Test::buildPath. Compiled-in paths would differ between build
# folders and make the test's whole unity batch miss the compiler cache in another clone.
function(velkaron_test_paths name)
  set_property(TARGET ${name} APPEND PROPERTY VELKARON_TEST_PATHS ${ARGN})
endfunction()
