/*
 * Defines two defaulted destructors outside their class bodies.
 */
#include "sdk/gui/DataDisplayHandler.h"

#include "sdk/gui/DisplayBase.h"

namespace Velkaron {

DataDisplayHandler::~DataDisplayHandler() = default;

namespace GUI {
DisplayBase::~DisplayBase() = default;
}  // namespace GUI

}  // namespace Velkaron
