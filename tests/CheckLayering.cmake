# Fails when a source includes above its layer. The map (../shared/design/ARCHITECTURE.md):
# app -> us -> sdk (app also -> tools, for the phantoms); inside the SDK core <- lib <- gl/cl/dicom/ml/seg <- reg (on gl, cl and ml) <- gui. Every folder
# may include its own headers and those of the folders listed for it below; tests and
# benchmarks may include anything. Qt Widgets headers are for the SDK's gui folder, the host
# applications and the plug-in's panels (files named ...Controller, ...Widget, ...Properties,
# ...Dialog or ...Panel) only: code that needs no widgets includes none.
#
#   cmake -DSOURCE_DIR=<repository root> -P CheckLayering.cmake
set(layers_in_order sdk/core sdk/lib sdk/gl sdk/cl sdk/dicom sdk/ml sdk/reg sdk/seg sdk/gui tools us app)
set(allowed_sdk/core "")
set(allowed_sdk/lib sdk/core)
foreach(sibling gl cl dicom ml seg)
  set(allowed_sdk/${sibling} sdk/core sdk/lib)
endforeach()
# Registration renders and scores on the GPU (gl), evaluates deformations in OpenCL kernels (cl)
# and scores with learned models (ml).
set(allowed_sdk/reg sdk/core sdk/lib sdk/gl sdk/cl sdk/ml)
set(allowed_sdk/gui sdk/core sdk/lib sdk/gl sdk/cl sdk/dicom sdk/ml sdk/reg sdk/seg)
set(allowed_tools sdk/core)
set(allowed_us sdk embedded)
# The demonstration data maker renders the header-only phantoms the model tools train on.
set(allowed_app sdk us tools)

set(widgets_dir "")
foreach(candidate /usr/include/x86_64-linux-gnu/qt5/QtWidgets /usr/include/qt5/QtWidgets)
  if(IS_DIRECTORY "${candidate}")
    set(widgets_dir "${candidate}")
  endif()
endforeach()

function(layer_of relative out)
  set(found "")
  foreach(layer IN LISTS layers_in_order)
    if(relative MATCHES "^${layer}/")
      set(found ${layer})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(is_widgets_header header out)
  set(result FALSE)
  if(header MATCHES "^QtWidgets/")
    set(result TRUE)
  elseif(widgets_dir AND header MATCHES "^Q[A-Za-z]+$" AND EXISTS "${widgets_dir}/${header}")
    set(result TRUE)
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

set(violations "")
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/sdk/*.h" "${SOURCE_DIR}/sdk/*.cpp" "${SOURCE_DIR}/us/*.h" "${SOURCE_DIR}/us/*.cpp"
     "${SOURCE_DIR}/app/*.h" "${SOURCE_DIR}/app/*.cpp" "${SOURCE_DIR}/tools/*.h" "${SOURCE_DIR}/tools/*.cpp")
list(LENGTH sources source_count)
foreach(source IN LISTS sources)
  layer_of("${source}" layer)
  if(NOT layer)
    continue()
  endif()
  set(allowed ${layer} ${allowed_${layer}})
  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      set(permitted FALSE)
      foreach(prefix IN LISTS allowed)
        if(header MATCHES "^${prefix}/")
          set(permitted TRUE)
        endif()
      endforeach()
      if(NOT permitted)
        string(APPEND violations "  ${source}: \"${header}\" is above or beside its layer (${layer} may include: ${allowed})\n")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      is_widgets_header("${header}" widgets)
      get_filename_component(stem "${source}" NAME_WE)
      if(widgets AND NOT layer STREQUAL "sdk/gui" AND NOT layer STREQUAL "app"
         AND NOT (layer STREQUAL "us" AND stem MATCHES "(Controller|Widget|Properties|Dialog|Panel)$"))
        string(APPEND violations "  ${source}: <${header}> is a Qt Widgets header outside the GUI code\n")
      endif()
    endif()
  endforeach()
endforeach()

if(source_count EQUAL 0)
  message(FATAL_ERROR "no sources found below ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR "includes against the layering of ARCHITECTURE.md:\n${violations}")
endif()
message(STATUS "${source_count} sources include only what their layer may")
