#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataComponent.h"

#include <memory>
#include <string>

namespace Velkaron::Dicom {

/// Where one frame came from: the file, the frame's number in it (from 0) and the SOP
/// instance. Kept among the frame's element-wise components.
///
/// The frames of one data set share one record of the file and SOP instance: a hundred
/// thousand frames would otherwise keep a hundred thousand copies of the same two texts.
class VELKARON_DICOM_EXPORT SourceInfoComponent : public DataComponent {
public:
  /// The file and SOP instance, shared by the frames of one data set.
  struct Origin {
    std::string path;
    std::string sopInstanceUid;
  };

  SourceInfoComponent();
  SourceInfoComponent(std::string path, int frameNumber, std::string sopInstanceUid);
  /// A frame of the data set `origin` describes (not null).
  SourceInfoComponent(std::shared_ptr<const Origin> origin, int frameNumber);
  ~SourceInfoComponent() override;

  std::string id() const override { return "SourceInfoComponent"; }
  std::unique_ptr<DataComponent> clone() const override;
  /// Keys "path", "frameNumber", "sopInstanceUid".
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  const std::string& path() const { return m_origin->path; }
  int frameNumber() const { return m_frameNumber; }
  const std::string& sopInstanceUid() const { return m_origin->sopInstanceUid; }

private:
  std::shared_ptr<const Origin> m_origin;
  int m_frameNumber = 0;
};

}  // namespace Velkaron::Dicom
