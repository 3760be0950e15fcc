/*
 * Supplies the out-of-line definition of the processor interface's virtual destructor.
 */
#include "sdk/lib/SequentialImageProcessor.h"

namespace Velkaron {

SequentialImageProcessor::~SequentialImageProcessor() = default;

}  // namespace Velkaron
