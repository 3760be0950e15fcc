#pragma once

#include "sdk/dicom/DicomExport.h"

#include <vector>

class DcmElement;
class DcmItem;
class DcmPixelItem;
class DcmPixelSequence;
class DcmSequenceOfItems;

/// The content of DCMTK containers as vectors, each found in one walk along the container's
/// list. DCMTK's indexed access (getItem(i), getElement(i)) walks the list from its head on
/// every call, so a loop over an index costs the square of the count: minutes for the
/// hundreds of thousands of items a small file can hold.
namespace Velkaron::Dicom::ContainerWalk {

/// The items of a sequence, in order.
VELKARON_DICOM_EXPORT std::vector<DcmItem*> items(DcmSequenceOfItems& sequence);
/// The items of encapsulated pixel data, in order: the offset table first, then the fragments.
VELKARON_DICOM_EXPORT std::vector<DcmPixelItem*> fragments(DcmPixelSequence& sequence);
/// The elements of an item or data set, in order.
VELKARON_DICOM_EXPORT std::vector<DcmElement*> elements(DcmItem& item);

}  // namespace Velkaron::Dicom::ContainerWalk
