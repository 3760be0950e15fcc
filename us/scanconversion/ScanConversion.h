#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/DataCodes.h"
#include "sdk/lib/SequentialImageProcessor.h"
#include "us/UsExport.h"

#include <memory>
#include <optional>

namespace Velkaron {
class ImageDescriptor;
class Mask;
class SharedImage;
class SharedImageSet;
namespace GL {
class ImageProgram;
}
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class GlGeometricTransform;
class ScanConversionRemap;
class UltrasoundMetadata;

/// Converts 2D ultrasound frames between their prescan layout (one column per beam, one row
/// per depth sample) and the scan-converted fan image, on the GPU, in the direction the
/// input's UltrasoundMetadata gives: a prescan input (`scanConverted` false) becomes fan
/// images, a scan-converted one (or one without metadata) prescan images. The mapping is the
/// GL transform of the frame geometry the input carries (FrameGeometry::glGeometricTransform).
///
/// Forward: each fan pixel takes the prescan value at its (u, v), interpolated bilinearly;
/// pixels no beam reaches get the fill value of the output type (fillValue()). Frames get the
/// geometry's fan mask, or an IntensityMask of the fill value when the input frame had a mask
/// (whose masked-out prescan pixels become fill values too). Inverse: each prescan pixel takes
/// the fan image's value at its position; it is inside the fan by construction, so the output
/// frames get no fan mask, only the IntensityMask when the input had a mask.
///
/// Failures log in category "ScanConversion" (level 4) and leave the status at 1 (Error)
/// without a new output, except: no input (3) and an input without frames (0, no output).
/// compute() and processImage() need OpenGL; without a current context the thread's own is
/// made current. They share GL programs, so they must not run concurrently on one object.
///
/// Where OpenGL renders in software, every frame sampling the fan's geometry anew would cost
/// several times a table lookup: the GPU then maps each output pixel to its input position
/// once per geometry, and the frames are remapped on the CPU (ScanConversionRemap) with the
/// same bilinear weights.
class VELKARON_US_EXPORT ScanConversion : public Algorithm, public SequentialImageProcessor {
public:
  /// One entry, an image set of ultrasound 2D images (or a sweep), carrying a geometry and,
  /// when scan-converted, a geometry with a valid prescan descriptor.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Logs "Input sweep does not have required metadata." when the input lacks them.
  explicit ScanConversion(const SharedImageSet* input);
  ~ScanConversion() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// Converts one frame described by the FrameGeometryMetadata and UltrasoundMetadata in
  /// `components`; the result carries both, as they describe the converted frame.
  Result processImage(const SharedImage& image, const DataComponentList& components) const override;

  /// The value written where there is no data: -32768 for 16-bit signed, NaN for float, else 0.
  static float fillValue(PixelType outputType);
  /// The mask of the converted frames: an IntensityMask of the fill value when `input` has a
  /// mask, else (forward only) the fan mask of `outputGeometry`; null when no fan mask can be
  /// made (logged) and for inverse outputs of unmasked inputs.
  static std::shared_ptr<Mask> createOutputMask(const SharedImage& input, const FrameGeometry& outputGeometry,
                                                bool inverse);

  /// Where frames are converted: true on the CPU from a table made once per geometry, false
  /// by the GPU program per frame; nullopt (the default) on the CPU exactly when OpenGL
  /// renders in software. The results agree within rounding.
  void setRemapOnCpu(std::optional<bool> onCpu) { m_remapOnCpu = onCpu; }

private:

  /// The program of the direction with `transform` included as "transform", or null (logged)
  /// when the programs cannot be built or the include not added.
  GL::ImageProgram* enableProgram(bool inverse, const GlGeometricTransform& transform) const;
  /// Renders one frame with the program already enabled; null on failure (logged).
  std::shared_ptr<SharedImage> processImageImpl(const SharedImage& input, const GlGeometricTransform& transform,
                                                const FrameGeometry& outputGeometry,
                                                const UltrasoundMetadata& metadata, float fillValue) const;
  /// Includes the input frame's GL mask as "mask" (or drops the include when there is none).
  static bool attachMask(GL::ImageProgram& program, const std::shared_ptr<const Mask>& mask);
  bool ensurePrograms() const;
  /// The frame converted through the CPU table of its geometry (made when missing); null
  /// when the table cannot be made (logged).
  std::shared_ptr<SharedImage> remapOnCpu(const SharedImage& input, const GlGeometricTransform& transform,
                                          const FrameGeometry& outputGeometry, bool inverse, float fillValue) const;
  bool remapsOnCpu(const SharedImage& input, const ImageDescriptor& outputLayout) const;
  void convertFrames(const FrameGeometry& outputGeometry, const UltrasoundMetadata& metadata,
                     const UltrasoundMetadata& outputMetadata, const GlGeometricTransform& transform);

  const SharedImageSet* m_input = nullptr;
  std::unique_ptr<SharedImageSet> m_output;
  mutable std::unique_ptr<GL::ImageProgram> m_forwardProgram;
  mutable std::unique_ptr<GL::ImageProgram> m_inverseProgram;
  std::optional<bool> m_remapOnCpu;
  /// The CPU table of the last geometry, and what it was made for.
  struct RemapCache;
  mutable std::unique_ptr<RemapCache> m_remap;
};

}  // namespace Velkaron::US
