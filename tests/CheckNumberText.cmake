# Numbers meet text in one place: NumberText (sdk/core/NumberText.h), which writes and reads
# the C notation whatever the user's locale. This check reads the sources of sdk/, us/, app/
# and tools/ (below SOURCE_DIR) and fails, naming file and line, on any other conversion that
# follows a locale: printf's floating conversions (%f, %g, %e, %a), the C parsers (strtod,
# atof, sscanf and kin, std::stod), C++ string streams and their number manipulators (they
# format by the global C++ locale), choosing or reading a locale (setlocale, std::locale,
# imbue, QLocale), fmt's "L" option and Qt's "%L1"; and on std::to_chars or std::from_chars
# outside NumberText, so that one rule reads what one rule wrote. Messages may format numbers
# with fmt ("{}", "{:.2f}"), which follows no locale.
#
# A printf-family call is read as the whole statement, so a format on a later line is seen, and
# a format held in a variable (`const char* format = "%.3f"`, a std::string or an array
# initialised from such a literal) is seen where the variable is passed to one.
#
# With -DFORMS=ON the check also names, for each line it names, every form that matches it
# ("  file:line: form NAME") and lists its forms ("forms: ..."), for its fixture test
# (tests/CheckFixture.cmake).
#
# What a regular expression cannot see: std::to_string of a float or double (it formats with
# "%f" and so follows the locale, like printf) looks like std::to_string of an integer here.
# Format such values with NumberText or fmt.
#
#   cmake -DSOURCE_DIR=<repository root> -P tests/CheckNumberText.cmake

cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/SourceLines.cmake)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckNumberText: SOURCE_DIR is not set")
endif()
# A relative folder would find no source below it, and the check would pass having read nothing.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# printf's floating conversions (%f, %.3g, %Le, %a)
set(floatConversion "%[-+ #0']*([0-9]+|\\*)?(\\.([0-9]+|\\*))?[hlLqjzt]*[fFeEgGaA]")
# One alternative per kind of conversion, matched on lines that are not comments.
set(conversions
  # printf and its kin with a floating conversion
  "printf[ \t]*\\(.*${floatConversion}"
  # the C library's parsers and the std::sto* functions built on them
  "(^|[^A-Za-z0-9_])(strtod|strtof|strtold|atof|sscanf|fscanf|vsscanf|scanf)[ \t]*\\("
  "std::sto(d|f|ld)[ \t]*\\("
  # C++ streams that format or parse text, and their number manipulators
  "stringstream"
  "std::(setprecision|fixed|scientific|hexfloat|defaultfloat)[^A-Za-z_]"
  # choosing or reading a locale
  "setlocale|newlocale|uselocale|std::locale|imbue[ \t]*\\(|QLocale|toLocaleString"
  # fmt's locale option ("{:L}", "{:.2Lf}") and Qt's localised argument ("%L1")
  "\\{[0-9]*:[^{}\"]*L[^{}\"]*\\}"
  "%L[0-9]"
  # the locale-free conversions themselves belong to NumberText alone
  "std::(to|from)_chars")
list(JOIN conversions "|" pattern)
set(forms "")
set(index 0)
foreach(conversion IN LISTS conversions)
  math(EXPR index "${index} + 1")
  list(APPEND forms "conversions-${index}")
endforeach()
# A printf-family call, whose statement runs to the next ";" (at most this many lines).
set(printfCall "printf[ \t]*\\(")
set(statementLines 20)
# A name initialised from a literal with a floating conversion: a format held in a variable.
set(formatName "([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[0-9]*\\])?[ \t]*(=|\\(|\\{)[ \t]*(u8|L)?\"[^\"\n]*${floatConversion}")

# The exceptions, each with why it is not a conversion of a number: "file|text on the line", or
# "file|*" for a whole file.
set(exceptions
  # the one place numbers meet text
  "sdk/core/NumberText.cpp|*"
  # string streams that carry bytes or lines and never a number: a native file written into
  # memory, a shader's text split into lines, a probe mesh handed to the OBJ reader (which reads
  # its numbers with NumberText), a model archive handed to libtorch's reader
  "sdk/lib/VelkaronFile.cpp|std::ostringstream out(std::ios::binary)"
  "sdk/gl/Program.cpp|std::istringstream lines(text)"
  "us/display/ProbeRenderer.cpp|std::istringstream text(bytes.toStdString())"
  "tools/make_models.cpp|std::istringstream in(bytes)"
  # the source the build generates for embedded resources: indices and byte values, written by
  # a build tool that sets no locale
  "tools/embed_resources.cpp|std::ostringstream out")

set(offences "")
foreach(top sdk us app tools)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.h)
  foreach(source IN LISTS sources)
    set(excused "")
    foreach(exception IN LISTS exceptions)
      string(REPLACE "|" ";" parts "${exception}")
      list(GET parts 0 file)
      list(GET parts 1 text)
      if(file STREQUAL source)
        list(APPEND excused "${text}")
      endif()
    endforeach()
    if("*" IN_LIST excused)
      continue()
    endif()
    file(READ ${SOURCE_DIR}/${source} content)
    # Most files convert nothing: only those that match anywhere are read line by line.
    if(NOT content MATCHES "${pattern}|${printfCall}")
      continue()
    endif()
    string(REGEX MATCHALL "${formatName}" declared "${content}")
    set(formats "")
    foreach(match IN LISTS declared)
      # Each match starts with the name (a ";" in the literal may split a match in two).
      string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${match}")
      list(APPEND formats ${name})
    endforeach()
    list(JOIN formats "|" formats)
    source_lines("${content}" lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*(//|/\\*|\\*)")
        continue()
      endif()
      # The statement of a printf-family call starting here, up to its ";".
      set(statement "")
      if(line MATCHES "${printfCall}")
        list(SUBLIST lines ${number} ${statementLines} following)
        set(statement "${line}")
        foreach(next IN LISTS following)
          if(statement MATCHES "<semicolon>")
            break()
          endif()
          string(APPEND statement " ${next}")
        endforeach()
        string(REGEX REPLACE "^.*${printfCall}" "" arguments "${statement}")
      endif()
      source_line_as_written("${line}" line)
      source_line_as_written("${statement}" statement)
      set(isExcused FALSE)
      foreach(text IN LISTS excused)
        string(FIND "${line}" "${text}" at)
        if(NOT at EQUAL -1)
          set(isExcused TRUE)
        endif()
      endforeach()
      if(isExcused)
        continue()
      endif()
      set(named "")
      set(index 0)
      foreach(conversion IN LISTS conversions)
        list(GET forms ${index} form)
        math(EXPR index "${index} + 1")
        if(line MATCHES "${conversion}")
          list(APPEND named ${form})
        endif()
      endforeach()
      if(statement MATCHES "${printfCall}.*${floatConversion}" AND NOT line MATCHES "${printfCall}.*${floatConversion}")
        list(APPEND named printf-format-on-a-later-line)
      endif()
      if(formats AND statement AND arguments MATCHES "(^|[^A-Za-z0-9_.>])(${formats})([^A-Za-z0-9_]|$)")
        list(APPEND named printf-format-in-a-variable)
      endif()
      if(named)
        report_source_line(offences "${source}" ${number} "${line}" "${named}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(FORMS)
  list(JOIN forms " " shownForms)
  message("forms: ${shownForms} printf-format-on-a-later-line printf-format-in-a-variable")
  set(index 0)
  foreach(conversion IN LISTS conversions)
    math(EXPR index "${index} + 1")
    message("form conversions-${index} is ${conversion}")
  endforeach()
endif()

if(offences)
  message(FATAL_ERROR "Numbers converted outside NumberText, by a rule that follows the locale or beside the one "
                      "rule (format and parse through sdk/core/NumberText.h, or fmt in messages; or add an "
                      "exception with its reason to tests/CheckNumberText.cmake):\n${offences}")
endif()
message(STATUS "Numbers meet text only in NumberText")
