/*
 * Holds the interface's one out-of-line virtual function, its defaulted destructor.
 */
#include "sdk/reg/ClDeformation.h"

namespace Velkaron {

ClDeformation::~ClDeformation() = default;

}  // namespace Velkaron
