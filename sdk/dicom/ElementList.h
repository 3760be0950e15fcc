#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ErrorRecorder.h"

#include <vector>

class DcmItem;

namespace Velkaron::Dicom {

class ElementBase;

/// The elements one reader declares over a chain of DCMTK items, searched in order: a data
/// set alone, or for one frame of an enhanced multi-frame image its per-frame item, then the
/// shared item, then the data set. Elements register themselves here when constructed on the
/// list and leave when destroyed; the list does not own them.
///
/// The list is an error recorder: elements with the record flag report their failed reads
/// here (see Element).
class VELKARON_DICOM_EXPORT ElementList : public ErrorRecorder {
public:
  explicit ElementList(std::vector<DcmItem*> items);
  ~ElementList() override;
  ElementList(const ElementList&) = delete;
  ElementList& operator=(const ElementList&) = delete;

  const std::vector<DcmItem*>& items() const { return m_items; }
  /// The first item of the chain that holds the tag itself (sub-items are not searched), or
  /// null.
  DcmItem* itemWith(Tag tag) const;

  /// The registered elements, in declaration order.
  const std::vector<ElementBase*>& elements() const { return m_elements; }
  /// The first registered element that exists but is not valid, or null.
  const ElementBase* firstInvalidElement() const;

  void addElement(ElementBase* element);
  void removeElement(ElementBase* element);

private:
  std::vector<DcmItem*> m_items;
  std::vector<ElementBase*> m_elements;
};

}  // namespace Velkaron::Dicom
