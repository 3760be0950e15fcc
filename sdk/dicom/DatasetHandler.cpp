/*
 * Gives the abstract handler base its out-of-line virtual destructor, nothing more.
 */
#include "sdk/dicom/DatasetHandler.h"

namespace Velkaron::Dicom {

DatasetHandler::~DatasetHandler() = default;

}  // namespace Velkaron::Dicom
