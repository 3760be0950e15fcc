#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <optional>

namespace Velkaron {
class GlImage;
class GlPolarToCartesian;
class ImageDescriptor;
class MemImage;
class SharedImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;

/// The older converter from prescan frames (one column per beam, one row per depth sample) to
/// fan images of convex and sector (flat-top) probes, for programs built on the SDK; the
/// registered converter is ScanConversion. It runs on the GPU (GlPolarToCartesian, either
/// direction) or on the CPU (unsigned 8-bit single-channel frames, forward only). The fan comes
/// from a convex or sector geometry (setFrameGeometry) or from the parameters "flat", "angle"
/// (full opening, degrees) and "radius" (mm).
///
/// Statuses: 3 without input or frames, 2 for an opening angle of 0, for an inverse run on the
/// CPU and for an inverse run without a prescan descriptor in the geometry, 1 when a frame
/// cannot be converted (nothing is handed out then), 0 otherwise. Logs in category
/// "ScanConversionOld". The GPU path needs OpenGL (the thread's own context is made current
/// when none is).
class VELKARON_US_EXPORT ScanConversionOld : public Algorithm {
public:
  /// One set of 2D ultrasound images (or one image) with frames whose last one is unsigned
  /// 8-bit. The created converter takes the set's convex or sector geometry, else a flat fan
  /// of the set's "rawTrapezoidAngle", else no fan (compute then ends with status 2).
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit ScanConversionOld(const SharedImageSet* input);
  ~ScanConversionOld() override;

  /// Reads "useGPU", "flat", "angle", "radius", "outDim" when present and drops the geometry,
  /// so that the next compute derives it from the parameters. Null: nothing.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  void setUseGPU(bool useGPU) { m_useGPU = useGPU; }
  void setInverse(bool inverse) { m_inverse = inverse; }
  /// A sector of the full opening angle (degrees); drops the geometry and the apex.
  void setFlatGeometry(double openingAngle);
  /// A convex fan of the full opening angle (degrees) and radius (mm); drops the geometry and the apex.
  void setCurvedGeometry(double openingAngle, double radius);
  /// Apex (fan-image millimetres) and first-sample offset (mm) for the GPU converter.
  void setApexAndOffset(Eigen::Vector2d apex, double offset);
  /// Both non-zero fix the output size; (0, 0) makes it automatic. Drops the geometry.
  void setOutputDimensions(const Eigen::Vector2i& dimensions);
  /// Takes a convex or sector geometry (converted to image coordinates; throws as
  /// FrameGeometry::convertTo) and its fan parameters; another kind is logged and leaves the
  /// opening angle 0. `descriptor` (may be null) becomes its frame descriptor, else one is
  /// derived as updateGeometryImageDescriptor does.
  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry, const ImageDescriptor* descriptor);
  /// Gives the geometry the output descriptor (size from the fan's box and the input's
  /// spacing, or the output dimensions) and the offset that puts the fan's bottom on the
  /// image's bottom edge.
  void updateGeometryImageDescriptor(const ImageDescriptor& input);
  /// A sector (flat) or convex geometry from the parameters for a prescan of `input`'s layout.
  void computeGeometryFromParameters(const ImageDescriptor& input);

  /// One frame; null on failure (logged).
  std::shared_ptr<SharedImage> compute(const SharedImage* frame);
  /// The GPU path; throws what GlPolarToCartesian throws.
  void compute(const GlImage* in, GlImage& out);
  /// The CPU path: unsigned 8-bit, one channel, forward.
  void compute(const MemImage* in, MemImage& out);

  bool useGPU() const { return m_useGPU; }
  bool isInverse() const { return m_inverse; }
  bool isFlat() const { return m_flat; }
  double openingAngle() const { return m_openingAngle; }
  double radius() const { return m_radius; }
  const Eigen::Vector2i& outputDimensions() const { return m_outputDimensions; }
  /// The geometry taken or derived, in image coordinates; null before the first.
  const FrameGeometry* frameGeometry() const { return m_geometry.get(); }

private:
  /// The apex the conversion works from: the one set, else the geometry's.
  Eigen::Vector2d workingApex() const;
  void dropGeometry();
  void markOutputMetadata();

  const SharedImageSet* m_input = nullptr;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<GlPolarToCartesian> m_converter;
  std::unique_ptr<FrameGeometry> m_geometry;
  bool m_useGPU = true;
  bool m_flat = false;
  double m_openingAngle = 0.0;
  double m_radius = 0.0;
  Eigen::Vector2i m_outputDimensions = Eigen::Vector2i::Zero();
  bool m_inverse = false;
  double m_offset = 0.0;
  std::optional<Eigen::Vector2d> m_apex;
};

}  // namespace Velkaron::US
