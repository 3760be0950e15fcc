#include "sdk/dicom/Sequence.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Velkaron::Dicom {

std::vector<DcmItem*> SequenceBase::dcmItems() const {
  std::vector<DcmItem*> items;
  auto* sequence = dynamic_cast<DcmSequenceOfItems*>(dcmElement());
  if (!sequence)
    return items;
  const unsigned long count = sequence->card();
  items.reserve(count);
  for (unsigned long i = 0; i < count; ++i)
    if (DcmItem* item = sequence->getItem(i))
      items.push_back(item);
  return items;
}

bool SequenceBase::check(Error& why) const {
  if (dynamic_cast<DcmSequenceOfItems*>(dcmElement()))
    return true;
  DcmTag dcmTag(tag().group, tag().element);  // owns the name text
  const char* name = dcmTag.getTagName();
  why = Error(Error::InvalidValue, Error::Failure, std::string(name ? name : "element") + " is not a sequence", tag());
  return false;
}

}  // namespace Velkaron::Dicom
