#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ElementList.h"

namespace Velkaron::Dicom {

class ModuleList;

/// A group of elements that belong together (a DICOM module), declared on a module list: its
/// elements are looked up in the list's items and its errors go to the list. Readers derive
/// from it and declare their elements as members.
class VELKARON_DICOM_EXPORT Module : public ElementList {
public:
  /// How an IOD uses the module (codes in docs/sdk.md).
  enum Type : int {
    Mandatory = 0,     ///< M: always present
    UserOptional = 1,  ///< U: may be present
    Conditional = 2,   ///< C: present under a condition
  };

  Module(ModuleList& list, int type);
  ~Module() override;

  int type() const { return m_type; }
  ModuleList& moduleList() const { return *m_list; }
  void registerError(const Error& error) override;

private:
  ModuleList* m_list;
  int m_type;
};

}  // namespace Velkaron::Dicom
