# Every file the programs write passes OutputGate (sdk/core/OutputGate.h): its writer,
# AtomicFileWriter, is the one place that creates and renames files. This check reads the
# sources of sdk/, us/, app/ and tools/ (below SOURCE_DIR) and fails, naming file and line, on
# any other code that opens a file for writing: a C++ or C stream for writing, open() with
# O_CREAT, O_WRONLY or O_RDWR, a temporary made with mkstemp, a rename, a copy, Qt's writers
# (a QFile opened to write, QSaveFile, QImageWriter, a QImage or QPixmap saved), DCMTK's or
# libtorch's own save. A new way of writing joins the pattern; a writer that cannot go
# through AtomicFileWriter joins the exceptions below, with the reason.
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

if(offences)
  message(FATAL_ERROR "Files written outside OutputGate's writer (write through AtomicFileWriter, or add an "
                      "exception with its reason to tests/CheckFileWrites.cmake):\n${offences}")
endif()
message(STATUS "Every file is written through OutputGate's writer")
