#pragma once

#include "sdk/core/write/OutputGate.h"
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

/// Reads every item of the file; items the file leaves unnamed are named after it. Throws
/// std::runtime_error naming the file for a folder ("it is a folder, not a data file"), a type it
/// cannot read ("unsupported input format '.mah' (did you mean .mha?)"), a file that is not there
/// ("no such file (did you mean sweep.vkf?)": the readable file beside it a slip of the keys
/// away) and a file that cannot be read.
OwningDataList loadDataFile(const std::string& path, Progress* progress = nullptr);

/// Throws std::runtime_error ("unsupported output format") unless saveDataFile can write
/// files of this type; lets a command refuse before doing long work.
void checkOutputFormat(const std::string& path);

/// Throws std::runtime_error, with the refusal saveDataFile would give once there is data,
/// when a file of this type cannot hold items of these kinds (those an algorithm declares it
/// will hand out, Algorithm::kindsHandedOut): two image sets for a MetaImage file, a volume for
/// a DICOM file where no registered DICOM writer takes volumes. Items the type leaves out (a point set beside the
/// image of a MetaImage file) are not refused, as saveDataFile leaves them out too.
void checkOutputKinds(const std::string& path, const std::vector<DataKind>& kinds);

/// Throws std::runtime_error, with the refusal saveDataFile would give, when a file of this type
/// cannot hold `data` (a MetaImage file: one image set of one frame); writes nothing.
void checkOutputData(const std::string& path, const DataList& data);

/// The files loadDataFile reads for `path`: the file, and for a MetaImage header (.mhd) the
/// data files it names up to the first that is missing (where loading stops), as far as the
/// header can be read (loading says why it cannot).
std::vector<std::string> filesRead(const std::string& path);

/// The files saveDataFile writes for `path`, each with what named it (`namedBy`, "-o"): for a
/// MetaImage header (.mhd) its data file first ("-o, as the data file of 'out.mhd'"; refused
/// when the header cannot name it, MetaImageWriter::dataFileNameProblem), then the file itself.
/// A run lists them at its OutputGate before any work.
std::vector<OutputGate::Target> filesWritten(const std::string& path, const std::string& namedBy);

/// Writes `data` to the file, of the type its extension names. Throws std::runtime_error
/// naming the file for a type it cannot write and when writing fails.
void saveDataFile(const DataList& data, const std::string& path, Progress* progress = nullptr);

/// The extensions (lower case, with the dot) of the types that can be read, or written.
std::vector<std::string> readableExtensions();
std::vector<std::string> writableExtensions();

}  // namespace Velkaron::App
