/*
 * Gives the component's destructor its single definition outside the header.
 */
#include "us/compounding/SweepReconDirectComponent.h"

namespace Velkaron::US {

SweepReconDirectComponent::~SweepReconDirectComponent() = default;

}  // namespace Velkaron::US
