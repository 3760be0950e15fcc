/*
 * Keeps the ordered items that tags are looked up in and the non-owning registry of elements
 * declared over them.
 */
#include "sdk/dicom/ElementList.h"

#include "sdk/dicom/ElementBase.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>

namespace Velkaron::Dicom {

ElementList::ElementList(std::vector<DcmItem*> items) : m_items(std::move(items)) {
  // itemWith() dereferences each item without a test, so nulls are removed once here.
  std::erase(m_items, nullptr);
}

ElementList::~ElementList() = default;

DcmItem* ElementList::itemWith(Tag tag) const {
  const DcmTagKey key(tag.group, tag.element);
  for (DcmItem* item : m_items)
    if (item->tagExists(key, OFFalse))
      return item;
  return nullptr;
}

const ElementBase* ElementList::firstInvalidElement() const {
  // An absent element is passed over, even a Required one; only present but unreadable or rejected
  // values count.
  for (const ElementBase* element : m_elements)
    if (element->exists() && !element->isValid())
      return element;
  return nullptr;
}

void ElementList::addElement(ElementBase* element) {
  m_elements.push_back(element);
}

void ElementList::removeElement(ElementBase* element) {
  std::erase(m_elements, element);
}

}  // namespace Velkaron::Dicom
