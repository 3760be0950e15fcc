# Our own code builds warning-free with these; third-party headers are included as system headers.
function(velkaron_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
