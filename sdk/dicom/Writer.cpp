#include "sdk/dicom/Writer.h"

#include "sdk/core/AtomicFileWriter.h"
#include "sdk/dicom/DcmtkSetup.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/SharedImageSet.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdexcept>

namespace Velkaron::Dicom {

void Writer::save(SharedImageSet& set, const std::string& path, const std::string& writerName) {
  const auto fail = [&](const std::string& why) {
    throw std::runtime_error(fmt::format("cannot write DICOM file '{}': {}", path, why));
  };
  DcmtkSetup::ensure();
  const auto writer = IOD_Registry::findWriter(set, writerName);
  if (!writer) {
    const std::vector<std::string> names = IOD_Registry::writerNames();
    fail(fmt::format("{} takes this image set (writers: {})",
                     writerName.empty() ? "no DICOM writer" : "the writer '" + writerName + "' is unknown or never",
                     names.empty() ? "none" : fmt::format("{}", fmt::join(names, ", "))));
  }
  DcmFileFormat file;
  try {
    writer->write(*file.getDataset(), path, set, writer->sopClass);
  } catch (const std::exception& error) {
    fail(fmt::format("{} ({})", error.what(), writer->name));
  }
  AtomicFileWriter output(path);
  output.finish();
  const OFCondition status = file.saveFile(output.temporaryPath().c_str(), EXS_LittleEndianExplicit);
  if (status.bad())
    fail(status.text());
  output.commit();
}

}  // namespace Velkaron::Dicom
