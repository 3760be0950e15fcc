#pragma once

#include "sdk/lib/MemImage.h"
#include "tests/support/GlTestContext.h"

#include <memory>
#include <string>

namespace Velkaron::US::Testing {

/// Fixture of the geometry GPU tests: a current GL context, the plug-in's own shader
/// repository (the enciphered sources embedded in the library, as the plug-in serves them)
/// and the test's evaluation shaders, both in the resource system.
///
/// Test shaders, served as "GeometryGlTest/<name>":
/// - "Evaluate.frag": reads a point per pixel from the RG32F texture on unit 0 and writes,
///   with u_mode 0, transform_prescanToFrame(point); with 1, transform_frameToPrescan(point);
///   with 2, the include's u_transformPrescanSize (so that uniform stays active).
class PluginShaderTest : public Velkaron::Testing::GlTestContext {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

}  // namespace Velkaron::US::Testing
