#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ElementBase.h"
#include "sdk/dicom/ElementList.h"

#include <memory>
#include <vector>

class DcmItem;

namespace Velkaron::Dicom {

/// A sequence element (SQ) whose items a reader sees as objects of type Item (a SequenceItem
/// constructed from a DcmItem&). The item objects are built on the first call of items() and
/// live as long as the sequence; the data set must not change in between. Errors recorded on
/// an item reach the list the sequence was declared on.
class VELKARON_DICOM_EXPORT SequenceBase : public ElementBase {
public:
  using ElementBase::ElementBase;

  /// The DCMTK items of the sequence, in order; empty when absent or not a sequence.
  std::vector<DcmItem*> dcmItems() const;
  /// How many items the sequence holds (0 when absent or not a sequence), without a walk.
  size_t itemCount() const;

protected:
  bool check(Error& why) const override;
};

template <typename Item>
class VELKARON_DICOM_EXPORT Sequence : public SequenceBase {
public:
  using SequenceBase::SequenceBase;

  const std::vector<std::unique_ptr<Item>>& items() const {
    if (!m_built) {
      for (DcmItem* item : dcmItems())
        m_items.push_back(itemObject(*item));
      m_built = true;
    }
    return m_items;
  }
  /// A new object for one of the sequence's items (from dcmItems()), reporting to the same
  /// list: a walk over a long sequence keeps one object at a time instead of one per item.
  std::unique_ptr<Item> itemObject(DcmItem& item) const {
    auto object = std::make_unique<Item>(item);
    object->setParentRecorder(list());
    return object;
  }
  /// The number of items, without building the item objects (a count that does not fit
  /// must not cost an object per item).
  size_t size() const { return m_built ? m_items.size() : itemCount(); }
  Item& operator[](size_t i) const { return *items().at(i); }

private:
  mutable std::vector<std::unique_ptr<Item>> m_items;
  mutable bool m_built = false;
};

}  // namespace Velkaron::Dicom
