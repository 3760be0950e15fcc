#pragma once

#include "sdk/dicom/DicomExport.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcistrma.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Velkaron::Dicom {

/// A DCMTK input stream over a file with one range of bytes left out, as if the file had
/// never held them: DCMTK parses the data set around an element the loader reads itself
/// (the Per-frame Functional Groups Sequence, see PerFrameGroups), without a copy of the file.
/// Values DCMTK loads later (large ones, on demand) are read from the file itself, at their
/// own offsets.
class VELKARON_DICOM_EXPORT SplicedFileStream : public DcmInputStream {
public:
  /// Bytes [cutBegin, cutEnd) of the file at `path` are left out; the stream's status is bad
  /// when the file cannot be opened or the range lies beyond its end.
  SplicedFileStream(const std::string& path, uint64_t cutBegin, uint64_t cutEnd);
  ~SplicedFileStream() override;

  DcmInputStreamFactory* newFactory() const override;

private:
  class Producer;
  explicit SplicedFileStream(std::unique_ptr<Producer> producer);

  std::unique_ptr<Producer> m_producer;
};

}  // namespace Velkaron::Dicom
