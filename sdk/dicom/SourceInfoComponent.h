#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataComponent.h"

#include <string>

namespace Velkaron::Dicom {

/// Where one frame came from: the file, the frame's number in it (from 0) and the SOP
/// instance. Kept among the frame's element-wise components.
class VELKARON_DICOM_EXPORT SourceInfoComponent : public DataComponent {
public:
  SourceInfoComponent() = default;
  SourceInfoComponent(std::string path, int frameNumber, std::string sopInstanceUid);
  ~SourceInfoComponent() override;

  std::string id() const override { return "SourceInfoComponent"; }
  std::unique_ptr<DataComponent> clone() const override;
  /// Keys "path", "frameNumber", "sopInstanceUid".
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  const std::string& path() const { return m_path; }
  int frameNumber() const { return m_frameNumber; }
  const std::string& sopInstanceUid() const { return m_sopInstanceUid; }

private:
  std::string m_path;
  int m_frameNumber = 0;
  std::string m_sopInstanceUid;
};

}  // namespace Velkaron::Dicom
