# Fails when a compile line defines a macro whose value holds the build or the source folder.
# Such a path differs between clones, so every source of that unity batch would miss the compiler
# cache in a clone in another folder. Tests take such paths at run time instead
# (velkaron_test_paths and Velkaron::Test::buildPath).
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DBUILD_DIR=<build> -DSOURCE_DIR=<src> -P ...
file(READ "${COMPILE_COMMANDS}" commands)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
set(offenders "")
foreach(index RANGE ${last})
  string(JSON command GET "${commands}" ${index} command)
  string(JSON file GET "${commands}" ${index} file)
  string(REGEX MATCHALL "-D[A-Za-z_0-9]+=[^ ]+" definitions "${command}")
  foreach(definition IN LISTS definitions)
    string(FIND "${definition}" "${BUILD_DIR}" in_build)
    string(FIND "${definition}" "${SOURCE_DIR}" in_source)
    if(in_build GREATER -1 OR in_source GREATER -1)
      list(APPEND offenders "${file}: ${definition}")
    endif()
  endforeach()
endforeach()
if(offenders)
  list(REMOVE_DUPLICATES offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "Compile lines that hold a folder of this build:\n  ${text}")
endif()
