/*
 * Defines the extension destructor here, where SharedImageSet is a complete type.
 */
#include "sdk/dicom/Extension.h"

#include "sdk/lib/SharedImageSet.h"

namespace Velkaron::Dicom {

Extension::~Extension() = default;

}  // namespace Velkaron::Dicom
