/*
 * Turns an image set into a DICOM file: a registered writer fills a data set in memory, DCMTK
 * saves it under a temporary path, and a commit puts it in place. Failures that this code detects
 * leave through one helper, so their messages have the same form and name the target path. A kind
 * of data can also be checked beforehand, without a set.
 */
#include "sdk/dicom/Writer.h"

#include "sdk/core/write/AtomicFileWriter.h"
#include "sdk/dicom/DcmtkSetup.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>
#include <string_view>

namespace Velkaron::Dicom {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw std::runtime_error(fmt::format("cannot write DICOM file '{}': {}", path, why));
}

/// "no DICOM writer takes this image set (writers: ...)": who refused what, and who is there.
[[noreturn]] void failForNoWriter(const std::string& path, const std::string& refused, const std::string& what) {
  const std::vector<std::string> names = IOD_Registry::writerNames();
  fail(path, fmt::format("{} takes {} (writers: {})", refused, what,
                         names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
}

}  // namespace

void Writer::checkKind(DataKind kind, const std::string& path) {
  if (IOD_Registry::mayWriteKind(kind))
    return;
  const std::string name = dataKindName(kind);
  // Picks the article by the first letter, so a name starting with 'i' gets "an" and one starting
  // with 'm' gets "a". The name must not be empty, as front() needs a character.
  const bool vowel = std::string_view("aeiou").find(name.front()) != std::string_view::npos;
  failForNoWriter(path, "no DICOM writer", fmt::format("{} {}", vowel ? "an" : "a", name));
}

void Writer::save(SharedImageSet& set, const std::string& path, const std::string& writerName) {
  DcmtkSetup::ensure();
  const auto writer = IOD_Registry::findWriter(set, writerName);
  if (!writer)
    failForNoWriter(path, writerName.empty() ? "no DICOM writer" : "the writer '" + writerName + "' is unknown or never",
                    "this image set");
  // Filled completely before the output is opened, so a writer that throws has not cost an
  // existing file at the path.
  DcmFileFormat file;
  try {
    writer->write(*file.getDataset(), path, set, writer->sopClass);
  } catch (const std::exception& error) {
    // Rethrown with the path and the writer's name, which the writer's own message may lack.
    fail(path, fmt::format("{} ({})", error.what(), writer->name));
  }
  AtomicFileWriter output(path);
  output.finish();
  // DCMTK writes to the temporary path itself, not through `output`. commit() is reached only with
  // a good status; a failure throws past it.
  const OFCondition status = file.saveFile(output.temporaryPath().c_str(), EXS_LittleEndianExplicit);
  if (status.bad())
    fail(path, status.text());
  output.commit();
}

}  // namespace Velkaron::Dicom
