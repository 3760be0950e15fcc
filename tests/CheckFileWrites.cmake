# Every file the programs write passes OutputGate (sdk/core/OutputGate.h): its writer,
# AtomicFileWriter, is the one place that creates and renames files. This check reads the
# sources of sdk/, us/, app/ and tools/ (below SOURCE_DIR) and fails, naming file and line, on
# any other code that opens a file for writing: a C++ or C stream for writing, open() with
# O_CREAT, O_WRONLY or O_RDWR, a temporary made with mkstemp, a rename, a copy, Qt's writers
# (a QFile opened to write, QSaveFile, QImageWriter, a QImage or QPixmap saved), DCMTK's or
# libtorch's own save. A new way of writing joins the pattern; a writer that cannot go
# through AtomicFileWriter joins the exceptions below, with the reason. It also fails on a source
# that includes the gate's writers (AtomicFileWriter, AtomicFileSet) and is not named as a
# writer's code in the gate's inventory, and on an inventory entry naming a file that is gone.
#
#   cmake -DSOURCE_DIR=<repository root> -P tests/CheckFileWrites.cmake

cmake_minimum_required(VERSION 3.16)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckFileWrites: SOURCE_DIR is not set")
endif()

# Writing a file: one alternative per way, matched on lines that are not comments.
set(writes
  "std::ofstream|std::fstream|ofstream "
  "fopen\\([^;]*\"[wa]|freopen\\("
  "O_CREAT|O_WRONLY|O_RDWR|[^a-z_]creat\\("
  "mkstemp\\("
  "[^a-z_]rename\\(|copy_file\\(|fs::copy\\(|filesystem::copy\\("
  "QIODevice::(WriteOnly|ReadWrite|Append)|QSaveFile|QImageWriter"
  "\\.saveFile\\("
  "[Mm]odule\\.save\\(|torch::save\\(|imwrite\\(")
list(JOIN writes "|" pattern)
# A QImage or QPixmap saves itself: `.save(` in a file that includes one.
set(picturePattern "(picture|image|pixmap|grab\\(\\))\\.save\\(")

# The exceptions, each with why it cannot write through AtomicFileWriter.
set(exceptions
  # the gate's writer: creates the temporary beside the target and renames it over the target
  sdk/core/AtomicFileWriter.cpp
  # the gate: renames the files a run staged, once the run has succeeded
  sdk/core/OutputGate.cpp
  # DCMTK writes the temporary of an AtomicFileWriter (Writer::save passes temporaryPath())
  sdk/dicom/Writer.cpp
  # files of the process's own, made with mkstemp in the temporary folder and removed: the
  # native writer's spill file, the DICOM loader's copy of bytes it reads from memory
  sdk/lib/VelkaronFilePlugin.cpp
  sdk/dicom/Loader.cpp
  # moves an unreadable settings file aside ("<settings>.bad") before writing a new one
  sdk/core/GlobalSettings.cpp
  # opens /dev/null as the standard error of a child process
  sdk/ml/ChildProcess.cpp
  # libtorch saves a module to a file of its own in a temporary folder, read back into the
  # AtomicFileSet of the models
  tools/make_models.cpp
  # encodes the screenshot programs' picture into memory (a QBuffer), which AtomicFileWriter writes
  app/workstation/WindowPicture.cpp)

set(offences "")
# What the placeholders below stand for, to show each line as it is.
set(backslash "\\")
set(semicolon ";")
set(open "[")
set(close "]")
foreach(top sdk us app tools)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
       ${SOURCE_DIR}/${top}/*.cpp ${SOURCE_DIR}/${top}/*.h)
  foreach(source IN LISTS sources)
    if(source IN_LIST exceptions)
      continue()
    endif()
    file(READ ${SOURCE_DIR}/${source} content)
    set(picture FALSE)
    if(content MATCHES "#include <(QImage|QPixmap)>")
      set(picture TRUE)
    endif()
    # Most files write nothing: only those that match anywhere are read line by line.
    if(NOT content MATCHES "${pattern}" AND NOT (picture AND content MATCHES "${picturePattern}"))
      continue()
    endif()
    # One list element per line: the characters a CMake list treats specially are set aside.
    string(REPLACE "\\" "<backslash>" content "${content}")
    string(REPLACE ";" "<semicolon>" content "${content}")
    string(REPLACE "[" "<open>" content "${content}")
    string(REPLACE "]" "<close>" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*(//|/\\*|\\*)")
        continue()
      endif()
      if(line MATCHES "${pattern}" OR (picture AND line MATCHES "${picturePattern}"))
        string(STRIP "${line}" shown)
        foreach(mark backslash semicolon open close)
          string(REPLACE "<${mark}>" "${${mark}}" shown "${shown}")
        endforeach()
        string(APPEND offences "  ${source}:${number}: ${shown}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# Every source that writes through the gate's writers is in the gate's inventory (its `code`),
# so a writer added later joins the inventory, and the inventory's table test then asks for its
# cases. The writers themselves are not writers of a file of their own.
set(gateSources sdk/core/AtomicFileWriter.cpp sdk/core/AtomicFileSet.cpp sdk/core/OutputGate.cpp)
set(unlisted "")
if(EXISTS ${SOURCE_DIR}/sdk/core/OutputGate.cpp)
  file(READ ${SOURCE_DIR}/sdk/core/OutputGate.cpp gate)
  foreach(top sdk us app tools)
    file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${top}/*.cpp)
    foreach(source IN LISTS sources)
      if(source IN_LIST gateSources)
        continue()
      endif()
      file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "#include \"sdk/core/AtomicFile(Writer|Set)\\.h\"")
      string(FIND "${gate}" "${source}" listed)
      if(includes AND listed EQUAL -1)
        string(APPEND unlisted "  ${source}\n")
      endif()
    endforeach()
  endforeach()
  # ... and every file the gate names (a path after a quote or a blank) is there.
  string(REGEX MATCHALL "[\" ](sdk|us|app|tools)/[A-Za-z0-9_/]+\\.cpp" named "${gate}")
  list(REMOVE_DUPLICATES named)
  foreach(match IN LISTS named)
    string(SUBSTRING "${match}" 1 -1 source)
    if(NOT EXISTS ${SOURCE_DIR}/${source})
      string(APPEND unlisted "  ${source} (named by the inventory, not in the tree)\n")
    endif()
  endforeach()
endif()

if(offences OR unlisted)
  set(report "")
  if(offences)
    string(APPEND report "Files written outside OutputGate's writer (write through AtomicFileWriter, or add an "
                         "exception with its reason to tests/CheckFileWrites.cmake):\n${offences}")
  endif()
  if(unlisted)
    string(APPEND report "Writers and OutputGate's inventory disagree (sdk/core/OutputGate.cpp: add the "
                         "writer with this file as its code, then its cases to OutputGateInventoryTest):\n${unlisted}")
  endif()
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "Every file is written through OutputGate's writer, and every writer is in its inventory")
