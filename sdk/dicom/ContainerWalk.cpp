#include "sdk/dicom/ContainerWalk.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

namespace Velkaron::Dicom::ContainerWalk {

namespace {

/// nextInContainer(previous) steps on from the list's cursor, which stays at `previous` as
/// long as nothing else moves it: one step per object.
template <typename T>
std::vector<T*> contentOf(DcmObject& container, unsigned long count) {
  std::vector<T*> content;
  content.reserve(count);
  for (DcmObject* object = container.nextInContainer(nullptr); object; object = container.nextInContainer(object))
    if (auto* typed = dynamic_cast<T*>(object))
      content.push_back(typed);
  return content;
}

}  // namespace

std::vector<DcmItem*> items(DcmSequenceOfItems& sequence) {
  return contentOf<DcmItem>(sequence, sequence.card());
}

std::vector<DcmPixelItem*> fragments(DcmPixelSequence& sequence) {
  return contentOf<DcmPixelItem>(sequence, sequence.card());
}

std::vector<DcmElement*> elements(DcmItem& item) {
  return contentOf<DcmElement>(item, item.card());
}

}  // namespace Velkaron::Dicom::ContainerWalk
