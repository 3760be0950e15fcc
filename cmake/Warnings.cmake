# Our own code builds warning-free with these; third-party headers are included as system headers.
# -Wsubobject-linkage is off because in unity builds every source is an included file to GCC,
# and a test fixture in a source's anonymous namespace is no fault there.
function(velkaron_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
                         $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
