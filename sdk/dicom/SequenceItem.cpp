/*
 * Builds the element list for one sequence item and passes its errors on to a parent recorder when
 * one is set.
 */
#include "sdk/dicom/SequenceItem.h"

namespace Velkaron::Dicom {

SequenceItem::SequenceItem(DcmItem& item) : ElementList({&item}), m_item(&item) {}

SequenceItem::SequenceItem(DcmItem& item, std::vector<DcmItem*> alsoSearched)
  : ElementList([&] {
      // Done inside the initializer because the base takes the complete list.
      alsoSearched.insert(alsoSearched.begin(), &item);
      return alsoSearched;
    }()),
    m_item(&item) {}

SequenceItem::~SequenceItem() = default;

void SequenceItem::registerError(const Error& error) {
  ElementList::registerError(error);
  if (m_parent)
    m_parent->registerError(error);
}

}  // namespace Velkaron::Dicom
