/*
 * Resamples a beam-space volume onto a Cartesian grid, or back, with a GL program the caller
 * supplies. The exact conversions bind input and output as images and dispatch a compute shader;
 * the approximate ones pass the input as an argument and let an ImageProgram fill the output. Both
 * kinds create the 8-bit output, set the same mapping uniforms from ConversionParameters, run the
 * program and disable it again. A mask becomes part of the program text, so it has to be settled
 * before the run.
 */
#include "us/scanconversion/ScanConversion3DGpu.h"

#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/Texture.h"

namespace Velkaron::US {

namespace {

constexpr const char* kScanConversion3DMaskName = "mask";

void setMappingUniforms(GL::Program& program, const ConversionParameters& p, bool hasMask) {
  program.setArgument("u_pyramidMode", p.pyramidMode);
  program.setArgument("u_beamStartDepth", p.beamStartDepth);
  program.setArgument("u_beamEndDepth", p.beamEndDepth);
  program.setArgument("u_beamLength", p.beamEndDepth - p.beamStartDepth);
  program.setArgument("u_volumeLowerLeftFront", Eigen::Vector3d(p.box.min()));
  program.setArgument("u_volumeSpacing", Eigen::Vector3d(p.spacing));
  program.setArgument("u_zdiff", p.zdiff);
  program.setArgument("u_steerLateralMin", p.steerLateralMin);
  program.setArgument("u_steerLateralSpan", p.steerLateralSpan);
  program.setArgument("u_steerElevationMin", p.steerElevationMin);
  program.setArgument("u_steerElevationSpan", p.steerElevationSpan);
  program.setArgument("u_ensureInsideAboveZero", p.ensureInsideAboveZero);
  // Only mode 1 turns linear sampling on; any other value leaves it off.
  program.setArgument("u_linearInterpolation", p.interpolationMode == 1);
  program.setArgument("u_hasMask", hasMask);
}

std::unique_ptr<GlImage> createGpuVolume(const Eigen::Vector3i& size) {
  return std::make_unique<GlImage>(PixelType::UByte, size.x(), size.y(), size.z(), 1);
}

Eigen::Vector3i imageSize(const GlImage& image) { return {image.width(), image.height(), image.slices()}; }

// Counts groups of 8 x 8 x 1 voxels, which the shader's local size has to match. Rounding up keeps
// the partial block at the edge: 100 voxels give (100 + 7) / 8 = 13 groups, where 12 would leave
// the last 4 voxels unwritten.
Eigen::Vector3i workGroupsOf(const Eigen::Vector3i& size) {
  return {(size.x() + 7) / 8, (size.y() + 7) / 8, size.z()};
}

void setApproximateMask(GL::ImageProgram& program, const GlMask* mask) {
  if (!mask) {
    // The program belongs to the caller and is reused, so a mask included by an earlier conversion
    // would otherwise still be in it.
    program.clearIncludeDefinitions();
    return;
  }
  std::string error;
  if (!program.addIncludeDefinition(*mask, kScanConversion3DMaskName, &error))
    throw std::runtime_error("the input mask cannot enter the program: " + error);
  mask->setIncludeArguments(program.program(), kScanConversion3DMaskName);
}

}  // namespace

void setCommonGpuArguments(std::unique_ptr<GL::Program>& program, const GlMask* mask, const ConversionParameters& p) {
  if (mask) {
    const std::string define = "IMAGE_MASK";
    // The define in the program text marks a variant that is already built, so repeated calls skip
    // the rebuild. Assigning the variant to the caller's pointer destroys the previous program, so
    // no raw pointer to that one may be kept.
    if (program->defines().find("#define " + define) == std::string::npos)
      program = program->createVariant(mask->definitionCode(define, kScanConversion3DMaskName));
    // The program enabled by the caller may just have been replaced, so the current one is enabled
    // before its uniforms are set. Without a mask this step is skipped, and the caller's own
    // enable() is what counts.
    program->enable();
    mask->setIncludeArguments(*program, kScanConversion3DMaskName);
  }
  setMappingUniforms(*program, p, mask != nullptr);
}

std::unique_ptr<GlImage> convertFrameGPUForward(std::unique_ptr<GL::Program>& program, GlImage& input,
                                                const GlMask* mask, ConversionParameters& p) {
  if (!program)
    return nullptr;
  auto output = createGpuVolume(p.dimensions);
  output->setSpacing(p.spacing, true);
  program->enable();
  setCommonGpuArguments(program, mask, p);
  program->bindImage("u_convertedVolume", output->texture(), GL_WRITE_ONLY);
  program->setArgument("u_outputDimensions", p.dimensions);
  program->bindImage("u_scanLineImg", input.texture(), GL_READ_ONLY);
  program->setArgument("u_scanLineImgSize", imageSize(input));
  program->dispatchCompute(workGroupsOf(p.dimensions));
  program->unbindImages();
  program->disable();
  // Image writes of a compute shader are not ordered against later reads by themselves, so the
  // barrier has to come before the output is handed on.
  GL::memoryBarrier();
  return output;
}

std::unique_ptr<GlImage> convertFrameGPUInverse(std::unique_ptr<GL::Program>& program, GlImage& input,
                                                const GlMask* mask, ConversionParameters& p) {
  if (!program)
    return nullptr;
  // This grid counts samples and beams rather than millimetres, so no spacing is set, unlike in
  // the forward direction.
  auto output = createGpuVolume(p.scanlineDimensions);
  program->enable();
  setCommonGpuArguments(program, mask, p);
  program->bindImage("u_scanLineImg", output->texture(), GL_WRITE_ONLY);
  program->setArgument("u_scanLineImgSize", p.scanlineDimensions);
  program->bindImage("u_cartesianVolume", input.texture(), GL_READ_ONLY);
  program->setArgument("u_volumeDimensions", p.dimensions);
  program->dispatchCompute(workGroupsOf(p.scanlineDimensions));
  program->unbindImages();
  program->disable();
  GL::memoryBarrier();
  return output;
}

std::unique_ptr<GlImage> convertFrameGPUForwardApproximate(GL::ImageProgram* program, GlImage& input,
                                                           const GlMask* mask, ConversionParameters& p) {
  if (!program)
    return nullptr;
  auto output = createGpuVolume(p.dimensions);
  output->setSpacing(p.spacing, true);
  // Throws when the mask cannot be included. Coming before enable(), such a failure does not leave
  // the program enabled.
  setApproximateMask(*program, mask);
  program->enable();
  setMappingUniforms(program->program(), p, mask != nullptr);
  program->program().setArgument("u_scanLineImg", input);
  program->program().setArgument("u_volumeExtent",
                                 Eigen::Vector3d(p.spacing.cwiseProduct(p.dimensions.cast<double>())));
  program->compute(*output);
  program->program().unbindImages();
  program->disable();
  return output;
}

std::unique_ptr<GlImage> convertFrameGPUInverseApproximate(GL::ImageProgram* program, GlImage& input,
                                                           const GlMask* mask, ConversionParameters& p) {
  if (!program)
    return nullptr;
  auto output = createGpuVolume(p.scanlineDimensions);
  setApproximateMask(*program, mask);
  program->enable();
  setMappingUniforms(program->program(), p, mask != nullptr);
  program->program().setArgument("u_cartesianVolume", input);
  program->program().setArgument("u_scanLineImgSize", p.scanlineDimensions);
  // The extent follows the input's real size, not p.dimensions: 200 voxels of 0.5 mm span 100 mm.
  program->program().setArgument("u_volumeExtent",
                                 Eigen::Vector3d(p.spacing.cwiseProduct(imageSize(input).cast<double>())));
  program->compute(*output);
  program->program().unbindImages();
  program->disable();
  return output;
}

}  // namespace Velkaron::US
