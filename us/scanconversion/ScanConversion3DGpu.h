#pragma once

#include "us/UsExport.h"
#include "us/scanconversion/ConversionParameters.h"

#include <memory>

namespace Velkaron {
class GlImage;
class GlMask;
namespace GL {
class ImageProgram;
class Program;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

// The GPU conversions of one volume for ScanConversion3D, each running the program it is given
// ("VelkaronUS/ScanConversion3D.comp" / "...Inverse.comp" exactly, "VelkaronUS/
// ScanConversion3D.frag" / "...Inverse.frag" approximately) and returning an 8-bit volume, or
// null when there is no program. They need a current GL context.
//
// How far the fragment variants approximate: they render through an 8-bit colour target and,
// for linear sampling without a mask, let the texture unit interpolate, whose weights carry only
// a few bits (8 on the software renderer). The result stays within a grey level or two of the
// exact result in smooth regions; at the fan's border, where a voxel centre lies within float
// rounding of a beam range end, single voxels differ entirely, as they also may between the
// exact shaders (float) and the CPU (double).

/// The mapping uniforms and the input's mask: with a mask, the program becomes its variant with
/// the mask included as "mask" (built once per program) and the mask's uniforms are set.
VELKARON_US_EXPORT void setCommonGpuArguments(std::unique_ptr<GL::Program>& program, const GlMask* mask,
                                              const ConversionParameters& p);

VELKARON_US_EXPORT std::unique_ptr<GlImage> convertFrameGPUForward(std::unique_ptr<GL::Program>& program,
                                                                   GlImage& input,
                                                                   const GlMask* mask, ConversionParameters& p);
VELKARON_US_EXPORT std::unique_ptr<GlImage> convertFrameGPUInverse(std::unique_ptr<GL::Program>& program,
                                                                   GlImage& input,
                                                                   const GlMask* mask, ConversionParameters& p);
VELKARON_US_EXPORT std::unique_ptr<GlImage> convertFrameGPUForwardApproximate(GL::ImageProgram* program, GlImage& input,
                                                                              const GlMask* mask, ConversionParameters& p);
VELKARON_US_EXPORT std::unique_ptr<GlImage> convertFrameGPUInverseApproximate(GL::ImageProgram* program, GlImage& input,
                                                                              const GlMask* mask, ConversionParameters& p);

}  // namespace Velkaron::US
