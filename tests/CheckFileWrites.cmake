# Every file the programs write passes OutputGate (sdk/core/write/OutputGate.h). The programs reach the
# file system for writing only through the gate's layer: AtomicFileWriter and AtomicFileSet in
# C++ (a file, or the files of one result, replaced all or nothing), tools/model_set.py in the
# training scripts (a model set replaced all or nothing). This check reads every source folder
# below SOURCE_DIR (sdk/, us/, app/, tools/ with its Python, bench/, tests/support) and fails,
# naming file and line, on any other use of the file system that writes:
#   C++:    a stream opened for writing; fopen, freopen or open that may write (a write mode, "r+",
#           or a mode or flags in a variable); a temporary or a link made; a file or folder
#           renamed, removed, copied, created, truncated or its permissions changed (C, POSIX or
#           std::filesystem, also under a namespace name of the file's own); Qt's writers (a QFile or QIODevice opened to write, QSaveFile,
#           QTemporaryFile, QImageWriter, a folder Qt makes or removes, a file or folder a QFile
#           or QDir removes, renames, copies, links, resizes or changes the permissions of, by its
#           static calls or its members, QSettings) and any save of
#           a QImage, QPixmap or QPicture under any name; DCMTK's saveFile; FFmpeg's avio_open;
#           VTK's writers; libtorch's saves.
#           An unqualified remove(), copy() or permissions() given a name declared as a
#           std::filesystem path (found by argument-dependent lookup), and a QFile or QDir held by a
#           smart pointer (`std::make_unique<QFile>(p)->remove()`).
#   Python: read through Python's own parser by tests/check_python_writes.py, calls resolved by the
#           names the script's imports give them: open() other than to read (also io's, codecs',
#           the compressors', tarfile's and zipfile's); os and shutil calls that write; pathlib's
#           writes (a path's replace() and open() to write, not a string's); temporary files; any
#           .save() (libtorch, pictures, arrays); a shell, or a program that changes files (rm,
#           mv, cp, ...), run by subprocess or os.
# A new way of writing joins the patterns below. A writer that cannot go through the gate's layer
# joins the exceptions, with the writes it may make and the reason. The check also fails on a source that includes the gate's
# writers (AtomicFileWriter, AtomicFileSet) and is not named as a writer's code in the gate's
# inventory, and on an inventory entry naming a file that is gone.
#
# With -DFORMS=ON the check also names, for each line it names, every form that matches it
# ("  file:line: form NAME") and lists its forms ("forms: ..."): its fixture test shows with them
# that each form alone names a line, so that none can be dropped unnoticed.
#
#   cmake -DSOURCE_DIR=<repository root> [-DPYTHON=python3] -P tests/CheckFileWrites.cmake

cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/SourceLines.cmake)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckFileWrites: SOURCE_DIR is not set")
endif()
# A relative folder would find no source below it, and the check would pass having read nothing.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# The folders read, and the sources in them.
set(folders sdk us app tools bench tests/support)
set(cppSuffixes cpp cc c h hpp)
set(pythonSuffixes py)
if(NOT PYTHON)
  find_program(PYTHON NAMES python3 REQUIRED)
endif()

# Writing from C++, matched on lines that are not comments. Each entry is a regular expression of
# its own (CMake's take at most nine groups). A call is taken as the
# C or POSIX one where nothing but a blank, "(" or "std::"/"::" comes before its name, so a member
# named remove() or open() is no offence; POSIX's open is written ::open, as every POSIX call of
# the tree is.
set(call "(^|[^A-Za-z0-9_.>:])")
set(cppWrites
  # C++ streams that write, and any stream opened with an output mode
  "std::o?fstream" "std::basic_o?fstream" "std::filebuf" "${call}o?fstream[ \t]*[({]" "${call}o?fstream[ \t]+[A-Za-z_]"
  "ios::(out|app|trunc)" "ios_base::(out|app|trunc)"
  # C: fopen and freopen (fopen only to read is taken out of the line first, below)
  "${call}(std::)?f(re)?open(64)?[ \t]*\\("
  # POSIX: open() and openat() other than to read (read flags are taken out first), flags that
  # write, creat()
  "${call}::open(at)?(64)?[ \t]*\\(" "O_CREAT" "O_WRONLY" "O_RDWR" "O_TRUNC" "O_APPEND" "${call}(::)?creat(64)?[ \t]*\\("
  # temporaries and links of the process's own
  "mkstemp" "mkostemp" "mkdtemp" "tmpfile[ \t]*\\(" "tmpnam" "${call}::(sym)?link(at)?[ \t]*\\("
  # C and POSIX calls that rename, remove, create or change a file or folder
  "${call}(std::|::)?rename(at2?)?[ \t]*\\(" "${call}(std::|::)?unlinkat[ \t]*\\(" "${call}(std::|::)?rmdir[ \t]*\\("
  "${call}(std::|::)?mkdir(at)?[ \t]*\\(" "${call}(std::|::)?mkfifo[ \t]*\\(" "${call}(std::|::)?mknod[ \t]*\\("
  "${call}(std::|::)?f?truncate[ \t]*\\(" "${call}(std::|::)?f?chmod(at)?[ \t]*\\(" "${call}(std::|::)?utime"
  "${call}(std::|::)?f?utimens"
  # remove() and unlink() of C and POSIX: named with std:: or ::, or given a C string
  "${call}(std::|::)remove[ \t]*\\([^,]*$" "${call}(std::|::)remove[ \t]*\\([^,]*\\)[ \t]*[;)=!<>|&]"
  "${call}(std::|::)unlink[ \t]*\\([^,]*$" "${call}(std::|::)unlink[ \t]*\\([^,]*\\)[ \t]*[;)=!<>|&]"
  "${call}remove[ \t]*\\([^;,]*c_str\\(\\)" "${call}remove[ \t]*\\([^;,]*\"" "${call}unlink[ \t]*\\([^;,]*c_str\\(\\)"
  "${call}unlink[ \t]*\\([^;,]*\""
  # std::filesystem: every call that creates, removes, renames, copies or changes a file (the
  # first also names create_directory_symlink)
  "create_director(y|ies)" "create_hard_link" "create_symlink" "copy_file" "copy_symlink"
  "remove_all" "resize_file" "fs::(copy|rename|remove|permissions)[ \t]*\\("
  "filesystem::(copy|rename|remove|permissions)[ \t]*\\("
  # Qt: a file or device opened to write (also a mode kept in a variable), Qt's writing classes,
  # files and folders Qt copies, renames, removes or makes, and QSettings (which writes its file
  # itself when it is destroyed)
  "(QIODevice|QIODeviceBase|QFile|QFileDevice)::(WriteOnly|ReadWrite|Append|Truncate|NewOnly|OpenMode)"
  "QSaveFile" "QTemporaryFile" "QTemporaryDir" "QImageWriter" "QTextDocumentWriter" "QPdfWriter" "QLockFile"
  "setOutputFileName" "(QFile|QDir)::(copy|rename|remove|link|resize|setPermissions|moveToTrash)[ \t]*\\("
  "(\\.|->)(mkpath|mkdir|rmdir|rmpath|removeRecursively)[ \t]*\\("
  "QSettings[ \t]*[({]" "QSettings[ \t]+[A-Za-z_]" "QSettings>[ \t]*\\(" "QSettings[ \t]*\\*"
  # DCMTK, FFmpeg, VTK, OpenCV
  "(\\.|->)saveFile[ \t]*\\(" "DcmOutputFileStream" "avio_open2?[ \t]*\\(" "vtk[A-Za-z0-9]*Writer" "imwrite[ \t]*\\("
  # libtorch
  "torch::save[ \t]*\\(" "torch::jit::save" "_save_for_mobile" "torch::pickle_save")
# Plain text one of the entries above needs: only files and lines holding one are matched against
# the entries (which keeps the check fast). Files with pictures or libtorch add their saves.
set(cppWords
  "fstream" "filebuf" "ios::out" "ios::app" "ios::trunc" "ios_base::" "fopen" "freopen" "::open"
  "O_CREAT" "O_WRONLY" "O_RDWR" "O_TRUNC" "O_APPEND" "creat(" "mkstemp" "mkostemp" "mkdtemp"
  "tmpfile" "tmpnam" "::link" "::symlink" "linkat" "rename" "rmdir" "mkdir" "mkfifo" "mknod"
  "truncate(" "chmod" "utime" "remove(" "unlink" "create_director" "create_hard_link"
  "create_symlink" "copy_file" "copy_symlink" "remove_all" "resize_file" "::copy" "permissions("
  "::WriteOnly" "::ReadWrite" "::Append" "::Truncate" "::NewOnly" "::OpenMode"
  "QSaveFile" "QTemporary" "QImageWriter" "QTextDocumentWriter" "QPdfWriter" "QLockFile"
  "setOutputFileName" "mkpath" "rmpath" "removeRecursively" "QSettings" "saveFile"
  "DcmOutputFileStream" "avio_open" "vtk" "imwrite" "torch::save" "torch::jit::save"
  "_save_for_mobile" "pickle_save")
# What looks like a write above and is none, taken out of a line before it is matched: a comment
# after the code, fopen with a read mode, ::open with read flags.
set(cppReads
  "[ \t]//.*$"
  "f?open(64)?[ \t]*\\([^;]*,[ \t]*\"r[bce]*\"[ \t]*\\)"
  "open(at)?(64)?[ \t]*\\([^;]*,[ \t]*O_RDONLY([ \t]*\\|[ \t]*O_(CLOEXEC|NONBLOCK|DIRECTORY|NOFOLLOW|NOCTTY|LARGEFILE|PATH))*[ \t]*\\)")

# A picture (QImage, QPixmap, QPicture, QBitmap) saves itself under any name: in a file that
# names one of them, a `.save(` on a name declared with such a type (or `auto` from a grab), or
# on a picture made in the same expression, is a write. libtorch's modules save themselves too:
# in a file that includes libtorch, every `.save(` is one. A save into memory (a std::stringstream
# or QBuffer the file declares), whose bytes then go through the gate's writer, is none.
set(pictureType "(^|[^A-Za-z0-9_])(QImage|QPixmap|QPicture|QBitmap)([^A-Za-z0-9_]|$)")
set(pictureName "(QImage|QPixmap|QPicture|QBitmap)[ \t]*(const)?[ \t]*[&*]*[ \t]*([A-Za-z_][A-Za-z0-9_]*)")
set(grabbedName "auto[ \t]*[&*]*[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[^;]*(grab[A-Za-z]*|toImage|QImage|QPixmap)[ \t]*\\(")
set(madePictureSave "(grab[A-Za-z]*|toImage|QImage|QPixmap|QPicture|QBitmap|scaled[A-Za-z]*|convertToFormat|mirrored)[ \t]*\\([^;]*\\)[ \t]*(\\.|->)save[ \t]*\\(")
# A QFile or QDir changes files and folders by its members as by its static calls: in a file that
# names one, a member that writes called on a name declared with such a type, or on one made in
# the same expression, is a write (the folders made and removed are matched on any name above).
set(qtFileType "(^|[^A-Za-z0-9_])(QFile|QDir|QFileDevice)([^A-Za-z0-9_]|$)")
set(qtFileName "(^|[^A-Za-z0-9_])(QFile|QDir|QFileDevice)>?([ \t]+const)?([ \t]*[&*]+[ \t]*|[ \t]+)([A-Za-z_][A-Za-z0-9_]*)")
set(qtFileMembers "(remove|rename|copy|link|resize|setPermissions|moveToTrash)[ \t]*\\(")
set(madeQtFileChange "(^|[^A-Za-z0-9_])(QFile|QDir)[ \t]*[({]([^(){}]|\\([^()]*\\))*[)}][ \t]*(\\.|->)${qtFileMembers}")
# The same through a smart pointer: a name declared from std::make_unique or std::make_shared, or
# the pointer made in the same expression.
set(qtFilePointerName "auto[ \t]*[&*]*[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(std::)?make_(unique|shared)<(QFile|QDir)>")
set(madeQtFilePointerChange "make_(unique|shared)<(QFile|QDir)>[ \t]*\\(([^()]|\\([^()]*\\))*\\)[ \t]*->${qtFileMembers}")
# std::filesystem's calls found by argument-dependent lookup: remove(p), copy(p, q) and
# permissions(p, ...) unqualified, on a name declared as a path (std::filesystem::path, or the
# path of a name the file gives std::filesystem), or an `auto` made from a path or from one of
# std::filesystem's calls that give one. A remove() of anything else is no write.
set(filesystemAdl "(remove|copy|permissions)")
set(madePath "(path|temp_directory_path|current_path|absolute|canonical|weakly_canonical|relative|proximate)[ \t]*[({]")
set(torchFile "#include <torch/")
set(anySave "(\\.|->)save[ \t]*\\(")
set(memoryName "(std::)?(o|io)?stringstream[ \t]+([A-Za-z_][A-Za-z0-9_]*)|QBuffer[ \t]+([A-Za-z_][A-Za-z0-9_]*)")

# The gate's layer: the one code that writes files for the programs.
set(gateLayer
  # the gate's writer: creates the temporary beside the target and renames it over the target
  sdk/core/write/AtomicFileWriter.cpp
  # the gate: renames the files a run staged, once the run has succeeded, and removes them otherwise
  sdk/core/write/OutputGate.cpp
  # renames the finished temporaries of the gate's writer over their targets, all or nothing,
  # and puts back what it replaced when a later step fails
  sdk/core/write/FileReplacement.cpp
  # the one record of such a commit: removes a kept earlier content once the commit point is past
  sdk/core/write/CommitRecord.cpp
  # removes the temporaries and puts back an interrupted commit (in a signal handler)
  sdk/core/write/InterruptCleanup.cpp
  # the journal a run keeps beside what it stages, and putting back what a killed run's names
  sdk/core/write/WriteJournal.cpp
  # gives a temporary, a journal or a kept earlier content its name (a link of an open file)
  sdk/core/write/TemporaryName.cpp
  # the training scripts' model sets: staged in a folder beside the target, then moved in together
  tools/model_set.py)

# The exceptions: a source and the writes it may make (a pattern taken out of its lines before
# they are matched; its other lines are checked as any; for a Python script, a pattern searched
# in the text of each call found), each with why it cannot write through the gate's layer.
set(exceptions
  # DCMTK writes the temporary of an AtomicFileWriter (Writer::save passes temporaryPath())
  sdk/dicom/Writer.cpp "saveFile\\([^;]*temporaryPath\\(\\)"
  # FFmpeg writes the temporary of an AtomicFileWriter (VideoWriter::open passes temporaryPath())
  sdk/lib/VideoWriter.cpp "avio_open\\("
  # files and folders of the process's own in the temporary folder, removed when done: the
  # native writer's spill file (unlinked at once, the open stream keeps it), the DICOM loader's
  # copy of bytes it reads from memory, TemporaryFolder (mkdtemp, removed with the object)
  sdk/lib/VelkaronFilePlugin.cpp "mkstemp\\(|std::fstream|m_stream\\.open\\(.+$|::unlink\\("
  sdk/dicom/Loader.cpp "mkstemp\\(|filesystem::remove\\("
  sdk/core/TemporaryFolder.cpp "mkdtemp\\(|remove_all\\("
  # the settings' folder is made for the first settings file; an unreadable settings file is moved
  # aside ("<settings>.bad") before a new one is written
  sdk/core/GlobalSettings.cpp "create_directories\\(|fs::rename\\("
  # the folder of the OpenCL probe cache is made for its first file
  sdk/cl/ClEnvironment.cpp "create_directories\\("
  # reads the settings of earlier versions from QSettings to carry them over; sets none, so Qt
  # writes nothing back
  sdk/core/SettingsMigration.cpp "const QSettings qt"
  # opens /dev/null as the standard error of a child process
  sdk/ml/ChildProcess.cpp "::open\\(\"/dev/null\", O_WRONLY"
  # libtorch saves a module to a file of its own in a TemporaryFolder, read back into the
  # AtomicFileSet of the models, and a cut-off save is extended by a byte to learn why; the
  # models' folders are made, and removed again when the run fails
  tools/make_models.cpp "module\\.save\\(|::open\\([^;]*O_APPEND[^;]*\\)|create_directories\\(|filesystem::remove\\("
  # a benchmark run by hand: writes the compounded sweep's coverage mask and elastix's output
  # folder into the scratch data folder it is given
  bench/elastix/compare.py "open\\(mask, \"wb\"\\)|os\\.makedirs\\("
  # test fixtures: they make the files and folders a test reads, hostile ones included (a file
  # over an input of an open gate, a cut-off archive), in folders of the test's own, and set the
  # kernel's counters (/proc/self/clear_refs); no program links them
  tests/support/TestHelpers.cpp ".+"
  tests/support/FolderTest.h ".+"
  tests/support/TemporarySettings.cpp ".+"
  tests/support/ResourceBounds.cpp "std::ofstream\\(\"/proc/self/clear_refs\"\\)"
  tests/support/torch/TorchScriptWriter.cpp ".+"
  tests/support/torch/HandMadeArchives.cpp ".+")
# The patterns the exceptions allow, by source.
set(excepted "")
list(LENGTH exceptions count)
math(EXPR last "${count} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR next "${index} + 1")
  list(GET exceptions ${index} source)
  list(GET exceptions ${next} allowed)
  list(APPEND excepted ${source})
  set("allowed_${source}" "${allowed}")
endforeach()

set(offences "")

# Appends "  file:line: text" to `offences` for every line of `content` that is not a comment (or an
# include) and matches one of the patterns `writes` once the parts matching any of `reads` are
# taken out. With FORMS, also "  file:line: form NAME" for each of the patterns that matches, the
# name of a pattern being its entry of `forms`.
function(find_writes source content commentPattern words writes forms reads)
  # Most files write nothing: only those that hold one of the words are read line by line.
  set(wordPattern "")
  foreach(word IN LISTS words)
    string(FIND "${content}" "${word}" at)
    if(at GREATER -1)
      string(REGEX REPLACE "([.()*+?|])" "\\\\\\1" word "${word}")
      list(APPEND wordPattern "${word}")
    endif()
  endforeach()
  if(NOT wordPattern)
    return()
  endif()
  list(JOIN wordPattern "|" wordPattern)
  source_lines("${content}" lines)
  set(found "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "${wordPattern}" OR line MATCHES "${commentPattern}")
      continue()
    endif()
    source_line_as_written("${line}" line)
    set(code "${line}")
    foreach(read IN LISTS reads)
      string(REGEX REPLACE "${read}" "" code "${code}")
    endforeach()
    set(named "")
    set(index 0)
    foreach(write IN LISTS writes)
      if(code MATCHES "${write}")
        list(GET forms ${index} form)
        list(APPEND named ${form})
        if(NOT FORMS)
          break()
        endif()
      endif()
      math(EXPR index "${index} + 1")
    endforeach()
    if(named)
      report_source_line(found "${source}" ${number} "${line}" "${named}")
    endif()
  endforeach()
  set(offences "${offences}${found}" PARENT_SCOPE)
endfunction()

# The names the declarations `pattern` matches in `content` declare: each match's last identifier.
function(declared_names content pattern out)
  string(REGEX MATCHALL "${pattern}" declared "${content}")
  set(names "")
  foreach(match IN LISTS declared)
    string(REGEX REPLACE "^.*[^A-Za-z0-9_]" "" name "${match}")
    list(APPEND names ${name})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The names `content` declares with a picture type, as one alternative ("a|b"), or "" for none.
function(picture_names content out)
  declared_names("${content}" "${pictureName}" names)
  string(REGEX MATCHALL "${grabbedName}" grabbed "${content}")
  foreach(match IN LISTS grabbed)
    string(REGEX REPLACE "${grabbedName}" "\\1" name "${match}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(JOIN names "|" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# The memory streams `content` declares, as one alternative ("a|b"), or "" for none.
function(memory_names content out)
  declared_names("${content}" "${memoryName}" names)
  list(JOIN names "|" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# The forms of the C++ patterns: the static ones by their place in cppWrites, the ones made for
# each file by what they find.
set(cppForms "")
set(index 0)
foreach(write IN LISTS cppWrites)
  math(EXPR index "${index} + 1")
  list(APPEND cppForms "cppWrites-${index}")
endforeach()
set(fileForms filesystem-alias filesystem-adl torch-save made-picture-save picture-save made-qt-file-change
              qt-file-change made-qt-file-pointer-change)

set(sources "")
set(pythonSources "")
foreach(top IN LISTS folders)
  foreach(suffix IN LISTS cppSuffixes pythonSuffixes)
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${top}/*.${suffix})
    list(APPEND sources ${found})
  endforeach()
endforeach()
list(SORT sources)

foreach(source IN LISTS sources)
  if(source IN_LIST gateLayer)
    continue()
  endif()
  if(source MATCHES "\\.py$")
    list(APPEND pythonSources ${source})
    continue()
  endif()
  set(reads "${cppReads}")
  if(source IN_LIST excepted)
    list(APPEND reads "${allowed_${source}}")
  endif()
  file(READ ${SOURCE_DIR}/${source} content)
  set(writes "${cppWrites}")
  set(forms "${cppForms}")
  set(streams "")
  if(content MATCHES "stringstream|QBuffer")
    memory_names("${content}" streams)
  endif()
  if(streams)
    list(APPEND reads "(\\.|->)save[ \t]*\\([ \t]*&?(${streams})[ \t]*[,)]")
  endif()
  set(words "${cppWords}")
  # std::filesystem under a name of the file's own (namespace stdfs = std::filesystem).
  string(REGEX MATCHALL "namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*=[ \t]*std::filesystem" aliases "${content}")
  set(filesystemNames filesystem)
  foreach(alias IN LISTS aliases)
    string(REGEX REPLACE "namespace[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" alias "${alias}")
    list(APPEND writes "(^|[^A-Za-z0-9_])${alias}::(copy|rename|remove|permissions)[ \t]*\\(")
    list(APPEND forms filesystem-alias)
    list(APPEND words "${alias}::")
    list(APPEND filesystemNames ${alias})
  endforeach()
  list(JOIN filesystemNames "|" filesystemNames)
  declared_names("${content}" "(^|[^A-Za-z0-9_])(${filesystemNames})::path([ \t]+const)?[ \t&*]+[A-Za-z_][A-Za-z0-9_]*"
                 names)
  set(autoPath "auto[ \t]*[&*]*[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(std::)?(${filesystemNames})::${madePath}")
  string(REGEX MATCHALL "${autoPath}" made "${content}")
  foreach(match IN LISTS made)
    string(REGEX REPLACE "${autoPath}" "\\1" name "${match}")
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(JOIN names "|" names)
  if(names)
    list(APPEND writes "${call}${filesystemAdl}[ \t]*\\([ \t]*(${names})[ \t]*[,)/]")
    list(APPEND forms filesystem-adl)
    list(APPEND words copy)
  endif()
  if(content MATCHES "${torchFile}")
    list(APPEND writes "${anySave}")
    list(APPEND forms torch-save)
    list(APPEND words save)
  elseif(content MATCHES "QImage|QPixmap|QPicture|QBitmap" AND content MATCHES "${pictureType}")
    list(APPEND writes "${madePictureSave}")
    list(APPEND forms made-picture-save)
    list(APPEND words save)
    picture_names("${content}" names)
    if(names)
      list(APPEND writes "(^|[^A-Za-z0-9_])(${names})[ \t]*(\\.|->)save[ \t]*\\(")
      list(APPEND forms picture-save)
    endif()
  endif()
  if(content MATCHES "${qtFileType}")
    list(APPEND writes "${madeQtFileChange}" "${madeQtFilePointerChange}")
    list(APPEND forms made-qt-file-change made-qt-file-pointer-change)
    list(APPEND words remove rename copy link resize setPermissions moveToTrash)
    declared_names("${content}" "${qtFileName}" names)
    string(REGEX MATCHALL "${qtFilePointerName}" pointers "${content}")
    foreach(match IN LISTS pointers)
      string(REGEX REPLACE "${qtFilePointerName}" "\\1" name "${match}")
      list(APPEND names ${name})
    endforeach()
    list(JOIN names "|" names)
    if(names)
      list(APPEND writes "(^|[^A-Za-z0-9_])(${names})[ \t]*(\\.|->)${qtFileMembers}")
      list(APPEND forms qt-file-change)
    endif()
  endif()
  find_writes(${source} "${content}" "^[ \t]*(//|/\\*|\\*|#[ \t]*include)" "${words}" "${writes}" "${forms}"
              "${reads}")
endforeach()

# The Python sources, read by Python's own parser (see tests/check_python_writes.py).
if(pythonSources)
  set(pythonArguments "")
  foreach(source IN LISTS pythonSources)
    if(source IN_LIST excepted)
      list(APPEND pythonArguments --allow "${source}=${allowed_${source}}")
    endif()
  endforeach()
  if(FORMS)
    list(APPEND pythonArguments --forms)
  endif()
  get_filename_component(checkFolder "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)
  execute_process(COMMAND ${PYTHON} ${checkFolder}/check_python_writes.py ${SOURCE_DIR} ${pythonArguments}
                          ${pythonSources}
                  RESULT_VARIABLE result OUTPUT_VARIABLE found ERROR_VARIABLE failure)
  if(NOT result EQUAL 0 AND NOT result EQUAL 1)
    message(FATAL_ERROR "CheckFileWrites: the Python check failed (${result}):\n${failure}")
  endif()
  if(FORMS)
    string(REGEX MATCH "forms: [^\n]*" pythonForms "${found}")
    string(REPLACE "forms: " "" pythonForms "${pythonForms}")
    string(REGEX REPLACE "forms: [^\n]*\n?" "" found "${found}")
  endif()
  string(APPEND offences "${found}")
endif()

if(FORMS)
  list(JOIN cppForms " " shownForms)
  list(JOIN fileForms " " shownFileForms)
  message("forms: ${shownForms} ${shownFileForms} ${pythonForms}")
  set(index 0)
  foreach(write IN LISTS cppWrites)
    math(EXPR index "${index} + 1")
    message("form cppWrites-${index} is ${write}")
  endforeach()
endif()

# Every source that writes through the gate's writers is in the gate's inventory (its `code`),
# so a writer added later joins the inventory, and the inventory's table test then asks for its
# cases. The inventory holds the programs' writers (sdk/, us/, app/, tools/); the writers
# themselves are not writers of a file of their own, nor is the journal that records what they
# stage (it takes their write loop).
set(gateSources sdk/core/write/AtomicFileWriter.cpp sdk/core/write/AtomicFileSet.cpp sdk/core/write/OutputGate.cpp
                sdk/core/write/WriteJournal.cpp)
set(unlisted "")
if(EXISTS ${SOURCE_DIR}/sdk/core/write/OutputGate.cpp)
  file(READ ${SOURCE_DIR}/sdk/core/write/OutputGate.cpp gate)
  foreach(top sdk us app tools)
    file(GLOB_RECURSE programSources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${top}/*.cpp)
    foreach(source IN LISTS programSources)
      if(source IN_LIST gateSources)
        continue()
      endif()
      file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "#include \"sdk/core/write/AtomicFile(Writer|Set)\\.h\"")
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
    string(APPEND report "Files written outside OutputGate's layer (write through AtomicFileWriter, AtomicFileSet "
                         "or tools/model_set.py, or add an exception with its reason to "
                         "tests/CheckFileWrites.cmake):\n${offences}")
  endif()
  if(unlisted)
    string(APPEND report "Writers and OutputGate's inventory disagree (sdk/core/write/OutputGate.cpp: add the "
                         "writer with this file as its code, then its cases to OutputGateInventoryTest):\n${unlisted}")
  endif()
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "Every file is written through OutputGate's layer, and every writer is in its inventory")
