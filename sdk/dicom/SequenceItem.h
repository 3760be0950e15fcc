#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ElementList.h"

class DcmItem;

namespace Velkaron::Dicom {

/// One item of a sequence, as a reader declares its elements on it: an element list over the
/// item alone, with its own error recorder. Readers derive from it and declare their elements
/// as members; Sequence<Item> builds one object per item.
class VELKARON_DICOM_EXPORT SequenceItem : public ElementList {
public:
  explicit SequenceItem(DcmItem& item);
  ~SequenceItem() override;

  DcmItem& dataset() const { return *m_item; }

  /// Errors recorded on the item are passed on to this recorder too (the list the sequence
  /// belongs to; Sequence sets it).
  void setParentRecorder(ErrorRecorder* parent) { m_parent = parent; }
  void registerError(const Error& error) override;

protected:
  /// An item whose elements are also looked up in further items (such as the first items of
  /// its sub-sequences), after the item itself.
  SequenceItem(DcmItem& item, std::vector<DcmItem*> alsoSearched);

private:
  DcmItem* m_item;
  ErrorRecorder* m_parent = nullptr;
};

}  // namespace Velkaron::Dicom
