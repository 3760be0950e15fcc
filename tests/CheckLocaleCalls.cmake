# Letter case and character classes of names, keys, enumeration values, file names and
# suffixes have one home: AsciiText (sdk/core/AsciiText.h), ASCII only and the same in every
# locale. This check reads the sources of sdk/, us/, app/ and tools/ (below SOURCE_DIR) and
# fails, naming file and line, on a call of the C library's character functions anywhere else:
# they follow the process's locale (a Qt program runs with the user's), and under tr_TR
# tolower('I') is no 'i'. Named are the <cctype> and <cwctype> classes and case mappings
# (tolower, isalpha, iswspace and kin, with or without "std::" or "::", called or passed as a
# function) and the case-blind comparisons of <strings.h> and <wchar.h> (strcasecmp and kin);
# a member or another namespace's function of such a name, an identifier holding one, and
# comments are not.
#
# With -DFORMS=ON the check also names, for each line it names, the function that matches it
# ("  file:line: form NAME") and lists its forms, one per function ("forms: ..."), for its
# fixture test (tests/CheckFixture.cmake).
#
#   cmake -DSOURCE_DIR=<repository root> [-DFORMS=ON] -P tests/CheckLocaleCalls.cmake

cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/SourceLines.cmake)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLocaleCalls: SOURCE_DIR is not set")
endif()
# A relative folder would be globbed from nowhere and the check would pass having read nothing.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

set(calls
  tolower toupper towlower towupper
  isalnum isalpha isblank iscntrl isdigit isgraph islower isprint ispunct isspace isupper isxdigit
  iswalnum iswalpha iswblank iswcntrl iswdigit iswgraph iswlower iswprint iswpunct iswspace iswupper
  iswxdigit
  strcasecmp strncasecmp wcscasecmp wcsncasecmp)
list(JOIN calls "|" names)
# The name as a whole identifier: at the start of a line, after "std::", after a bare "::", or
# after a character that cannot end a member access or a qualified name.
set(pattern "(^|std::|(^|[^A-Za-z0-9_:])::|[^A-Za-z0-9_.:>])(${names})([^A-Za-z0-9_]|$)")

# The home itself.
set(homes sdk/core/AsciiText.h sdk/core/AsciiText.cpp)

set(offences "")
foreach(top sdk us app tools)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.h)
  foreach(source IN LISTS sources)
    if(source IN_LIST homes)
      continue()
    endif()
    file(READ ${SOURCE_DIR}/${source} content)
    # Most files call none: only those that match anywhere are read line by line.
    if(NOT content MATCHES "${pattern}")
      continue()
    endif()
    source_lines("${content}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*(//|/\\*|\\*)")
        continue()
      endif()
      # A comment after code says nothing the check must see.
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "${pattern}")
        set(named "")
        if(FORMS)
          foreach(call IN LISTS calls)
            string(REPLACE "(${names})" "(${call})" onePattern "${pattern}")
            if(code MATCHES "${onePattern}")
              list(APPEND named ${call})
            endif()
          endforeach()
        endif()
        source_line_as_written("${line}" shown)
        report_source_line(offences "${source}" ${number} "${shown}" "${named}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(FORMS)
  list(JOIN calls " " shownForms)
  message("forms: ${shownForms}")
endif()
if(offences)
  message(FATAL_ERROR "Character classes or letter case by the locale, outside AsciiText (use "
                      "sdk/core/AsciiText.h, which is ASCII only and the same in every locale):\n${offences}")
endif()
message(STATUS "Letter case and character classes only in AsciiText")
