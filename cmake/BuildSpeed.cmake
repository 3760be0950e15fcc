# How the build stays cheap as the system grows (docs/build-cost.md):
# - unity builds: the sources of a target compile in batches, so the heavy headers (Eigen, Qt,
#   GoogleTest, the standard library) are parsed once per batch instead of once per file;
# - ccache, set up so that a clone in another folder hits the cache a first build filled;
# - lld, which links the large test executables several times faster than ld.bfd;
# - optionally, the CPU seconds of every compile and link step for scripts/build-cost.

option(VELKARON_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(VELKARON_UNITY_BATCH_SIZE 32 CACHE STRING "Sources per unity batch")
if(VELKARON_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VELKARON_UNITY_BATCH_SIZE})
endif()

# The test executables' own code (fixtures, assertions, GoogleTest's templates) is compiled
# without optimisation in an optimised build: it is a third of the build's compile time and
# almost none of the tests' run time, which is spent in the libraries (optimised as always) and
# in tests/support. Set to "" to compile the tests as the libraries are.
set(VELKARON_TEST_OPTIMIZATION "-O0" CACHE STRING "Optimisation flag of the test executables' own code in Release builds")
function(velkaron_test_optimization target)
  if(CMAKE_BUILD_TYPE STREQUAL "Release" AND VELKARON_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${VELKARON_TEST_OPTIMIZATION})
  endif()
endfunction()

option(VELKARON_MEASURE_BUILD_CPU "Record each build step's CPU seconds in build-cpu-times.log" OFF)

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" VELKARON_HAVE_LLD)
if(VELKARON_HAVE_LLD)
  add_link_options("-fuse-ld=lld")
endif()

set(velkaron_launcher "")
if(VELKARON_MEASURE_BUILD_CPU)
  file(REMOVE ${PROJECT_BINARY_DIR}/build-cpu-times.log)
  list(APPEND velkaron_launcher ${PROJECT_SOURCE_DIR}/cmake/measure-cpu ${PROJECT_BINARY_DIR}/build-cpu-times.log)
  set(CMAKE_C_LINKER_LAUNCHER ${velkaron_launcher})
  set(CMAKE_CXX_LINKER_LAUNCHER ${velkaron_launcher})
endif()

# moc reads every header that a Qt object's header includes, through every include folder of its
# target, to find macros: Eigen's and the standard library's headers were two thirds of its work
# (62 headers: 53 -> 15 CPU-seconds) and change none of its output. velkaron_automoc(target)
# turns AUTOMOC on with a moc that is given only the project's and Qt's include folders.
option(VELKARON_PROJECT_MOC_INCLUDES "Give moc only the project's and Qt's include folders" ON)
function(velkaron_automoc target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  if(NOT VELKARON_PROJECT_MOC_INCLUDES OR NOT TARGET Qt5::moc OR CMAKE_HOST_WIN32)
    return()
  endif()
  get_target_property(velkaron_real_moc Qt5::moc IMPORTED_LOCATION)
  set(qt_folders ${Qt5Core_INCLUDE_DIRS} ${Qt5Gui_INCLUDE_DIRS} ${Qt5Widgets_INCLUDE_DIRS})
  list(REMOVE_DUPLICATES qt_folders)
  set(velkaron_moc_kept_prefixes "")
  foreach(folder IN ITEMS ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${qt_folders})
    cmake_path(SET folder NORMALIZE "${folder}")
    string(REGEX REPLACE "(.)/+$" "\\1" folder "${folder}")
    string(APPEND velkaron_moc_kept_prefixes " \"${folder}\"")
  endforeach()
  set(wrapper ${PROJECT_BINARY_DIR}/moc-project-includes)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/moc-project-includes.in ${wrapper} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set_target_properties(${target} PROPERTIES AUTOMOC_EXECUTABLE ${wrapper})
endfunction()

# A fresh clone in another folder (CI builds one right after a developer's build) must hit the
# cache the first build filled, so nothing that names the checkout's folder may enter a hash:
# - base_dir turns absolute paths below the source tree into relative ones before hashing;
# - hash_dir is off, and -ffile-prefix-map (which ccache does not hash) writes the source
#   folder into debug information and __FILE__ as "." instead;
# - defines and timestamps of precompiled headers do not count (as ccache's manual asks).
# The settings travel in the launcher's environment so they hold for this build only.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  list(APPEND velkaron_launcher
       env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=1
           "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
           ${CCACHE_PROGRAM})
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=./")
endif()
if(velkaron_launcher AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${velkaron_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${velkaron_launcher})
endif()

# Precompiled headers shared across targets: the standard library and Eigen for every target,
# GoogleTest and GoogleMock on top for the test executables. One carrier target builds each
# header once; the others reuse it (their flags agree; where GCC finds one that differs it
# reads the headers as text instead, so a mismatch costs time, never correctness).
option(VELKARON_PRECOMPILED_HEADERS "Share precompiled standard, Eigen and GoogleTest headers" ON)
set(velkaron_pch_common <algorithm> <array> <cmath> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <set> <sstream> <stdexcept> <string> <string_view> <utility> <vector>
    <Eigen/Core> <Eigen/Geometry>)

# velkaron_precompiled_headers(TARGET carrier): reuse the library header of the carrier's kind.
function(velkaron_reuse_precompiled_headers target carrier)
  if(VELKARON_PRECOMPILED_HEADERS AND TARGET ${carrier})
    target_precompile_headers(${target} REUSE_FROM ${carrier})
  endif()
endfunction()

function(velkaron_add_pch_carrier name)
  cmake_parse_arguments(ARG "EXECUTABLE" "" "HEADERS;LINK" ${ARGN})
  if(NOT VELKARON_PRECOMPILED_HEADERS)
    return()
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  target_precompile_headers(${name} PRIVATE ${velkaron_pch_common} ${ARG_HEADERS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  velkaron_warnings(${name})
endfunction()
