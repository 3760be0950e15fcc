/*
 * Finds the DCMTK sequence behind an element by a cast that gives null for both an absent element
 * and one of another kind, so listing and counting treat the two alike.
 */
#include "sdk/dicom/Sequence.h"

#include "sdk/dicom/ContainerWalk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dctag.h>

namespace Velkaron::Dicom {

std::vector<DcmItem*> SequenceBase::dcmItems() const {
  auto* sequence = dynamic_cast<DcmSequenceOfItems*>(dcmElement());
  return sequence ? ContainerWalk::items(*sequence) : std::vector<DcmItem*>();
}

size_t SequenceBase::itemCount() const {
  const auto* sequence = dynamic_cast<DcmSequenceOfItems*>(dcmElement());
  return sequence ? sequence->card() : 0;
}

bool SequenceBase::check(Error& why) const {
  if (dynamic_cast<DcmSequenceOfItems*>(dcmElement()))
    return true;
  DcmTag dcmTag(tag().group, tag().element);  // owns the name text
  const char* name = dcmTag.getTagName();
  // getTagName may give null, which std::string must not receive, hence the fallback word.
  why = Error(Error::InvalidValue, Error::Failure, std::string(name ? name : "element") + " is not a sequence", tag());
  return false;
}

}  // namespace Velkaron::Dicom
