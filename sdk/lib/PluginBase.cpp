/*
 * Defines the virtual destructor outside the header, giving the vtable one home.
 */
#include "sdk/lib/PluginBase.h"

namespace Velkaron {

PluginBase::~PluginBase() = default;

void PluginBase::setApplicationController(ApplicationController&) {}

}  // namespace Velkaron
