#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ElementList.h"

#include <vector>

namespace Velkaron::Dicom {

class Module;

/// The modules read from one data set (or from one frame of it): an element list over the
/// items of the data set or frame, on which modules declare their elements. Errors recorded
/// on the list (or on its modules) are passed on to the parent recorder, when there is one:
/// the loader collects them there.
class VELKARON_DICOM_EXPORT ModuleList : public ElementList {
public:
  explicit ModuleList(std::vector<DcmItem*> items, ErrorRecorder* parent = nullptr);
  ~ModuleList() override;

  void registerError(const Error& error) override;
  ErrorRecorder* parentRecorder() const { return m_parent; }
  void setParentRecorder(ErrorRecorder* parent) { m_parent = parent; }

  /// The modules currently built on the list, in construction order.
  const std::vector<Module*>& modules() const { return m_modules; }
  void addModule(Module* module);
  void removeModule(Module* module);

private:
  ErrorRecorder* m_parent;
  std::vector<Module*> m_modules;
};

}  // namespace Velkaron::Dicom
