#pragma once

#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"

#include <string>
#include <vector>

namespace Velkaron {
class Progress;
}

namespace Velkaron::App {

/// The data files the hosts (the command line and the workstation) read and write, chosen by
/// the file's extension (case-insensitive). Every command and menu goes through these
/// functions, so a new file type is one more entry in DataFiles.cpp.

/// Reads every item of the file; items the file leaves unnamed are named after it. Throws std::runtime_error naming the file for a type it
/// cannot read ("unsupported input format") and for a file that cannot be read.
OwningDataList loadDataFile(const std::string& path, Progress* progress = nullptr);

/// Throws std::runtime_error ("unsupported output format") unless saveDataFile can write
/// files of this type; lets a command refuse before doing long work.
void checkOutputFormat(const std::string& path);

/// Throws std::runtime_error naming the file ("cannot write 'FILE': reason") unless saveDataFile
/// can write files of this type to `path` and replace what is there: a FIFO, a device (also
/// behind a link), a folder or a read-only file in its place is refused, as is a missing folder.
/// Lets a command refuse before doing long work.
void checkOutputFile(const std::string& path);

/// Writes `data` to the file, of the type its extension names. Throws std::runtime_error
/// naming the file for a type it cannot write and when writing fails.
void saveDataFile(const DataList& data, const std::string& path, Progress* progress = nullptr);

/// The extensions (lower case, with the dot) of the types that can be read, or written.
std::vector<std::string> readableExtensions();
std::vector<std::string> writableExtensions();

}  // namespace Velkaron::App
