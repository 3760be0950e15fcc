#pragma once

// The OpenCL ICD loader is opened on the first OpenCL call, not at the start of every process
// that links the SDK (most never ask for a device): the SDK's OpenCL sources call it through
// VELKARON_CL(clFunction)(...). Include this header in those sources only.

#include "sdk/core/ModuleLoader.h"

#include <CL/cl.h>

#define VELKARON_CL(name) VELKARON_LIBRARY_FUNCTION("libOpenCL.so.1", name)
