# Resource embedding: files become enciphered byte arrays compiled into a target.
#
# velkaron_embed_resources(TARGET <target> NAME <Name> DIRECTORIES <dir>... [ORDER <list file>]
#                          [COMPRESS] [EXPORT_HEADER <header> EXPORT_MACRO <macro>])
#
# Every file below the DIRECTORIES (hidden files excepted) becomes one entry, named by its path
# relative to its directory ("FanMask.glh", "Models/ConesCalibration.yaml"). A missing
# directory counts as empty. The generated source ${PROJECT_BINARY_DIR}/generated/embedded/
# <Name>Resources.cpp is added to <target>; the header "embedded/<Name>Resources.h" declares
# Velkaron::Embedded::<Name>::entries() and key() (see sdk/core/EmbeddedResources.h).
#
# ORDER names a text file listing entry names, one a line ('#' starts a comment). The table
# keeps the listed order; listed names without a file yet are skipped, and a file whose name is
# not listed stops the configuration, so a misspelt name cannot go unnoticed. Without ORDER the
# entries are sorted by name.
#
# COMPRESS: each file is zstd-compressed before it is enciphered.
#
# EXPORT_HEADER and EXPORT_MACRO: the target's export header and macro, which the two functions
# carry when other binaries (tests) read the table of a library built with hidden visibility.
#
# Files are enciphered under a key derived from the cache variable VELKARON_RESOURCE_KEY and
# <Name>. Adding or removing a file re-runs the configuration; editing one regenerates the
# source.

set(VELKARON_RESOURCE_KEY "" CACHE STRING
  "Key under which embedded resources are enciphered: 64 hexadecimal digits (generated when empty)")
mark_as_advanced(VELKARON_RESOURCE_KEY)
if(VELKARON_RESOURCE_KEY STREQUAL "")
  if(EXISTS /dev/urandom)
    file(READ /dev/urandom _velkaron_key LIMIT 32 HEX)
  else()
    string(RANDOM LENGTH 64 ALPHABET 0123456789abcdef _velkaron_key)
  endif()
  set(VELKARON_RESOURCE_KEY ${_velkaron_key} CACHE STRING
    "Key under which embedded resources are enciphered: 64 hexadecimal digits (generated when empty)" FORCE)
  unset(_velkaron_key)
endif()
if(NOT VELKARON_RESOURCE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VELKARON_RESOURCE_KEY must be 64 hexadecimal digits.")
endif()
string(LENGTH "${VELKARON_RESOURCE_KEY}" _velkaron_key_length)
if(NOT _velkaron_key_length EQUAL 64)
  message(FATAL_ERROR "VELKARON_RESOURCE_KEY must be 64 hexadecimal digits.")
endif()

# The tool reads the key from a file of the build tree, so that it never shows in a command
# line or a build log. Rewritten only when the key changes, which then regenerates every table.
set(VELKARON_RESOURCE_KEY_FILE ${PROJECT_BINARY_DIR}/embed/resource.key)
set(_velkaron_stored_key "")
if(EXISTS ${VELKARON_RESOURCE_KEY_FILE})
  file(READ ${VELKARON_RESOURCE_KEY_FILE} _velkaron_stored_key)
endif()
if(NOT _velkaron_stored_key STREQUAL VELKARON_RESOURCE_KEY)
  file(WRITE ${VELKARON_RESOURCE_KEY_FILE} ${VELKARON_RESOURCE_KEY})
  file(CHMOD ${VELKARON_RESOURCE_KEY_FILE} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
unset(_velkaron_stored_key)

# Writes `content` to `path` only when it differs, so that unchanged inputs rebuild nothing.
function(_velkaron_write_if_changed path content)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

function(velkaron_embed_resources)
  cmake_parse_arguments(ARG "COMPRESS" "TARGET;NAME;ORDER;EXPORT_HEADER;EXPORT_MACRO" "DIRECTORIES" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_NAME OR NOT ARG_DIRECTORIES)
    message(FATAL_ERROR "velkaron_embed_resources: TARGET, NAME and DIRECTORIES are required.")
  endif()
  if(NOT ARG_NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "velkaron_embed_resources: NAME '${ARG_NAME}' must be a C++ identifier.")
  endif()

  # Entry names and their files, as two parallel lists gathered from every directory.
  set(names "")
  set(paths "")
  foreach(dir IN LISTS ARG_DIRECTORIES)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
    foreach(entry IN LISTS files)
      if(entry MATCHES "(^|/)\\.")
        continue()
      endif()
      if(entry IN_LIST names)
        message(FATAL_ERROR "velkaron_embed_resources(${ARG_NAME}): entry '${entry}' exists in two directories.")
      endif()
      list(APPEND names ${entry})
      list(APPEND paths ${dir}/${entry})
    endforeach()
  endforeach()

  if(ARG_ORDER)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_ORDER})
    file(STRINGS ${ARG_ORDER} lines)
    set(ordered "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "#.*" "" line "${line}")
      string(STRIP "${line}" line)
      if(line STREQUAL "")
        continue()
      endif()
      if(line IN_LIST ordered)
        message(FATAL_ERROR "velkaron_embed_resources(${ARG_NAME}): '${line}' is listed twice in ${ARG_ORDER}.")
      endif()
      list(APPEND ordered ${line})
    endforeach()
    foreach(entry path IN ZIP_LISTS names paths)
      if(NOT entry IN_LIST ordered)
        message(FATAL_ERROR "velkaron_embed_resources(${ARG_NAME}): '${path}' is not listed in ${ARG_ORDER}.")
      endif()
    endforeach()
  else()
    set(ordered ${names})
    list(SORT ordered)
  endif()

  set(manifest "")
  set(inputs "")
  foreach(entry IN LISTS ordered)
    list(FIND names ${entry} index)
    if(index GREATER_EQUAL 0)
      list(GET paths ${index} path)
      string(APPEND manifest "${entry}\t${path}\n")
      list(APPEND inputs ${path})
    endif()
  endforeach()
  set(manifest_file ${PROJECT_BINARY_DIR}/embed/${ARG_NAME}.manifest)
  _velkaron_write_if_changed(${manifest_file} "${manifest}")

  set(generated ${PROJECT_BINARY_DIR}/generated/embedded)
  set(export_include "")
  set(export "")
  if(ARG_EXPORT_HEADER)
    set(export_include "#include \"${ARG_EXPORT_HEADER}\"\n")
    set(export "${ARG_EXPORT_MACRO} ")
  endif()
  _velkaron_write_if_changed(${generated}/${ARG_NAME}Resources.h
"// Generated by velkaron_embed_resources. Do not edit.
#pragma once

#include \"sdk/core/EmbeddedResources.h\"
${export_include}
#include <array>
#include <cstdint>
#include <span>

namespace Velkaron::Embedded::${ARG_NAME} {

/// The embedded entries, in table order.
${export}std::span<const Resource::EmbeddedEntry> entries();
/// The key the entries are enciphered under.
${export}std::array<uint8_t, 32> key();

}  // namespace Velkaron::Embedded::${ARG_NAME}
")

  set(compress "")
  if(ARG_COMPRESS)
    set(compress --compress)
  endif()
  set(source ${generated}/${ARG_NAME}Resources.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND velkaron-embed-resources --name ${ARG_NAME} --key-file ${VELKARON_RESOURCE_KEY_FILE}
            --manifest ${manifest_file} --output ${source} ${compress}
    DEPENDS velkaron-embed-resources ${VELKARON_RESOURCE_KEY_FILE} ${manifest_file} ${inputs}
    COMMENT "Enciphering resources ${ARG_NAME}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${source})
  # Generated tables (their key differs per build folder) compile on their own.
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${ARG_TARGET} PRIVATE ${PROJECT_BINARY_DIR}/generated)
endfunction()

# velkaron_builtin_shaders(TARGET <library> REPOSITORY <name> DIRECTORY <dir>)
#
# The SDK's shader sources, compiled into <library> as plain text (they hold nothing that needs
# protecting) and served by the resource system as "<name>/<entry>" from the moment the library
# is loaded (GL::BuiltinShaders). Every file below DIRECTORY is one entry, named by its path
# relative to DIRECTORY, sorted by name. The generated source is ${PROJECT_BINARY_DIR}/generated/
# embedded/<library>Shaders.cpp; editing a shader regenerates it, adding or removing one re-runs
# the configuration. The plug-in's shaders are enciphered instead (velkaron_embed_resources).
function(velkaron_builtin_shaders)
  cmake_parse_arguments(ARG "" "TARGET;REPOSITORY;DIRECTORY" "" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_REPOSITORY OR NOT ARG_DIRECTORY)
    message(FATAL_ERROR "velkaron_builtin_shaders: TARGET, REPOSITORY and DIRECTORY are required.")
  endif()
  file(GLOB_RECURSE entries CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${ARG_DIRECTORY} ${ARG_DIRECTORY}/*)
  list(FILTER entries EXCLUDE REGEX "(^|/)\\.")
  list(SORT entries)
  if(NOT entries)
    message(FATAL_ERROR "velkaron_builtin_shaders(${ARG_TARGET}): ${ARG_DIRECTORY} holds no shader.")
  endif()
  set(manifest "")
  set(inputs "")
  foreach(entry IN LISTS entries)
    string(APPEND manifest "${entry}\t${ARG_DIRECTORY}/${entry}\n")
    list(APPEND inputs ${ARG_DIRECTORY}/${entry})
  endforeach()
  set(manifest_file ${PROJECT_BINARY_DIR}/embed/${ARG_TARGET}Shaders.manifest)
  _velkaron_write_if_changed(${manifest_file} "${manifest}")

  set(source ${PROJECT_BINARY_DIR}/generated/embedded/${ARG_TARGET}Shaders.cpp)
  add_custom_command(OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DREPOSITORY=${ARG_REPOSITORY} -DMANIFEST=${manifest_file} -DOUTPUT=${source}
            -P ${PROJECT_SOURCE_DIR}/cmake/WriteBuiltinShaders.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/WriteBuiltinShaders.cmake ${manifest_file} ${inputs}
    COMMENT "Compiling in the shaders of ${ARG_TARGET}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${source})
  # Its names in the anonymous namespace would meet those of another table in a unity build.
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
