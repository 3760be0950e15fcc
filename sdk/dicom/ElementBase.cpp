/*
 * Answers presence, validity and failure questions for one tag, independent of its value type.
 * Each query looks the tag up again, through the list's chain or in the single item, so no DCMTK
 * pointer is kept between calls. Typed reads end in fail(), which records on the list if asked and
 * then throws.
 */
#include "sdk/dicom/ElementBase.h"

#include "sdk/dicom/ElementList.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Velkaron::Dicom {

ElementBase::ElementBase(ElementList& list, Tag tag, int type, bool recordErrors)
  : m_list(&list), m_tag(tag), m_type(type), m_recordErrors(recordErrors) {
  // The list only stores the address here; the derived part is not constructed yet, so check()
  // must not be called during registration.
  list.addElement(this);
}

ElementBase::ElementBase(DcmItem& item, Tag tag, int type, bool recordErrors)
  : m_item(&item), m_tag(tag), m_type(type), m_recordErrors(recordErrors) {}

ElementBase::~ElementBase() {
  if (m_list)
    m_list->removeElement(this);
}

DcmItem* ElementBase::dcmItem() const {
  if (m_list)
    return m_list->itemWith(m_tag);
  const DcmTagKey key(m_tag.group, m_tag.element);
  return m_item && m_item->tagExists(key, OFFalse) ? m_item : nullptr;
}

DcmElement* ElementBase::dcmElement() const {
  DcmItem* item = dcmItem();
  DcmElement* element = nullptr;
  if (!item || item->findAndGetElement(DcmTagKey(m_tag.group, m_tag.element), element, OFFalse).bad())
    return nullptr;
  return element;
}

bool ElementBase::exists() const {
  return dcmElement() != nullptr;
}

// The reason from check() is dropped instead of going to fail(), so an invalid element yields
// false.
bool ElementBase::isValid() const {
  Error why;
  return exists() && check(why);
}

Error ElementBase::missingError() const {
  DcmTag tag(m_tag.group, m_tag.element);
  const char* name = tag.getTagName();
  return Error(Error::ElementMissing, m_type == Required ? Error::Failure : Error::Warning,
               std::string(name && *name ? name : "element") + " is missing", m_tag);
}

void ElementBase::fail(const Error& error) const {
  if (m_recordErrors && m_list)
    m_list->registerError(error);
  throw ElementError(error);
}

}  // namespace Velkaron::Dicom
